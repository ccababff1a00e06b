/*
 * Gives the benchmarks their arithmetic and their report. Lines and rows are kept in the order
 * added and go to standard output only when Print is called, so a program can measure first and
 * report after.
 */
#include "BenchFigures.h"

#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace sgbench {
namespace {

constexpr double kNanosPerSecond = 1e9;
constexpr std::size_t kTextSize = 256;

}  // namespace

double Median(std::vector<double> values)
{
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives index 2, so
    // 3.
    return values[values.size() / 2];
}

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / kNanosPerSecond;
}

std::string Format(const char* format, ...)
{
    char text[kTextSize];
    va_list arguments;
    va_start(arguments, format);
    // Text beyond 255 characters is cut; the last byte is kept for the terminating zero.
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return text;
}

void CDetails::Add(const std::string& line)
{
    m_lines.push_back(line);
}

void CDetails::Print(const char* title) const
{
    std::printf("\n%s\n", title);
    for (const std::string& line : m_lines) {
        std::printf("%s\n", line.c_str());
    }
}

void CGoalTable::Add(GoalRow row)
{
    m_rows.push_back(std::move(row));
}

void CGoalTable::Print(const char* title) const
{
    std::printf("\n%s\n| measure | module | baseline | goal | met |\n|---|---|---|---|---|\n",
                title);
    // Starts true, so a table without rows reports every goal met.
    bool allMet = true;
    for (const GoalRow& row : m_rows) {
        std::printf("| %s | %s | %s | %s | %s |\n", row.measure.c_str(), row.module.c_str(),
                    row.baseline.c_str(), row.goal.c_str(), row.met ? "yes" : "NO");
        allMet = allMet && row.met;
    }
    std::printf("%s\n", allMet ? "every goal met" : "a goal is missed");
}

}  // namespace sgbench
