#pragma once

// What the benchmarks share: medians, the calling thread's CPU time, and the table of goals
// each program prints at its end.

#include <string>
#include <vector>

namespace sgbench {

double Median(std::vector<double> values);
// CPU time of the calling thread (user and system), in seconds.
double ThreadCpuSeconds();
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct GoalRow {
    std::string measure;
    std::string module;
    std::string baseline;
    std::string goal;
    bool met;
};

// Figures beside the table: kept while measuring, printed after it.
class CDetails {
public:
    void Add(const std::string& line);
    void Print(const char* title) const;

private:
    std::vector<std::string> m_lines;
};

// The goals of one program, measured in the same run, printed as one table.
class CGoalTable {
public:
    void Add(GoalRow row);
    void Print(const char* title) const;

private:
    std::vector<GoalRow> m_rows;
};

}  // namespace sgbench
