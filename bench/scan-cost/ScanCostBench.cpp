// What the module's two scans cost beside reading what they scan, measured in one run on this
// machine: the kernel symbol table scan against one whole-file read(2) of /proc/kallsyms, and
// the task-stack search against a plain loop reading every thread's stack file. The module's
// pauses and pacing sleeps return at once (a sleep recorder takes them), so the figures are
// the scans' own work. CPU is the thread's; system calls are counted exactly by tracing a
// child with ptrace; allocations by malloc defined in this executable.

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "BenchFigures.h"
#include "HostTestControl.h"
#include "LogMessage.h"
#include "SelfGuardUtil/SearchTaskStack.h"
#include "SyscallCounter.h"
#include "common/Fixture.h"
#include "kernel/DoExecveSymbol.h"

namespace {

using sgbench::Format;

// An odd number, so that Median gives the true middle value: of 7 sorted rounds, the one at index
// 3.
constexpr int kRounds = 7;
constexpr char kKallsyms[] = "/proc/kallsyms";
constexpr std::size_t kReadBufferSize = 1024 * 1024;
constexpr double kCpuRatioGoal = 1.2;
constexpr std::size_t kPeakHeapGoal = 1024 * 1024;
// The synthetic table repeats the machine's this many times, to show what grows with it.
constexpr int kTableCopies = 4;
constexpr double kMillisPerSecond = 1000.0;
constexpr double kExtraCallsPerTaskGoal = 1.0;
// The DEL byte has no place in a kernel symbol name, so no stack should match and the search finds
// no hit to end on. The hex escape stops at the n, which is not a hex digit.
constexpr char kImpossibleKeyword[] = "scan-cost-bench\x7fno-such-frame";

std::vector<char>& ReadBuffer()
{
    // Allocated and filled on first use, then kept. MeasureSymbolScan reads the table long before
    // it counts the baseline's allocations, so this 1 MiB is not among them.
    static std::vector<char> s_buffer(kReadBufferSize);
    return s_buffer;
}

// Baseline: the file read whole with read(2), nothing done with the bytes. Returns its size.
std::size_t ReadWhole(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    std::size_t size = 0;
    // The size is summed from the reads, since files under /proc do not report theirs beforehand.
    // End of file and a read error both end the loop, so after an error the sum covers only what
    // was read.
    for (ssize_t got = 0; (got = read(fd, ReadBuffer().data(), ReadBuffer().size())) > 0;) {
        size += static_cast<std::size_t>(got);
    }
    close(fd);
    return size;
}

// Counts the calling thread's CPU time only: time spent waiting, or work done on another thread,
// does not show up in the result.
double CpuSecondsOf(const std::function<void()>& work)
{
    const double start = sgbench::ThreadCpuSeconds();
    work();
    return sgbench::ThreadCpuSeconds() - start;
}

// Medians of the two, measured in alternation so both see the same machine.
std::pair<double, double> AlternatingMedians(const std::function<void()>& module,
                                             const std::function<void()>& baseline)
{
    std::vector<double> moduleSeconds;
    std::vector<double> baselineSeconds;
    for (int round = 0; round < kRounds; ++round) {
        baselineSeconds.push_back(CpuSecondsOf(baseline));
        moduleSeconds.push_back(CpuSecondsOf(module));
    }
    // The module's median comes first although the baseline runs first in each round; callers
    // unpack the pair in this order.
    return {sgbench::Median(moduleSeconds), sgbench::Median(baselineSeconds)};
}

std::size_t LinesOf(const std::string& path)
{
    std::ifstream table(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(table, line);) {
        ++lines;
    }
    return lines;
}

sgbench::AllocationFigures ScanAllocations()
{
    // Nothing may come between the reset and the scan, or its allocations would be counted as the
    // scan's.
    sgbench::ResetAllocationCount();
    static_cast<void>(FindDoExecveSymbol());
    return sgbench::AllocationsSinceReset();
}

// The machine's table `copies` times over, in a fixture's system root. One scan first lets the
// sleep recorder grow its storage for as many pauses, so what is counted is the scan's.
sgbench::AllocationFigures FixtureTableAllocations(int copies, zyn::test::CSleepRecorder& sleeps)
{
    const sgtest::HostRoot root;
    sgtest::MakeDirs(root / "/proc");
    std::ofstream table(root / kKallsyms, std::ios::binary);
    for (int copy = 0; copy < copies; ++copy) {
        // Opened anew for each copy, because one pass leaves the stream at its end.
        std::ifstream machine(kKallsyms, std::ios::binary);
        table << machine.rdbuf();
    }
    // Writes out what the stream still buffers; without it the scans below could read a table with
    // its end missing.
    table.close();
    static_cast<void>(FindDoExecveSymbol());
    sleeps.Clear();
    return ScanAllocations();
}

std::string AllocationText(const sgbench::AllocationFigures& figures)
{
    return Format("%llu calls, peak %.1f KiB", static_cast<unsigned long long>(figures.calls),
                  static_cast<double>(figures.peakBytes) / 1024.0);
}

void MeasureSymbolScan(sgbench::CGoalTable& goals, zyn::test::CSleepRecorder& sleeps)
{
    const std::string found = FindDoExecveSymbol();  // warms the recorder's own storage
    const std::size_t lines = LinesOf(kKallsyms);
    // The joined text is a temporary that lives until the whole printf statement is done, so the
    // pointer from c_str() stays valid for the call.
    std::printf("symbol scan: %zu lines, %zu bytes in %s, %s\n", lines, ReadWhole(kKallsyms),
                kKallsyms,
                found.empty() ? "no exec routine: the whole table is read"
                              : ("found " + found + ": the scan stops there").c_str());
    // Forgets the pauses of the warming scan, so that the count below comes from the measured
    // rounds alone.
    sleeps.Clear();
    const auto [moduleCpu, readCpu] =
        AlternatingMedians([] { static_cast<void>(FindDoExecveSymbol()); },
                           [] { static_cast<void>(ReadWhole(kKallsyms)); });
    // The module's scan runs once per round, so the total is divided by the rounds: 70 pauses over
    // 7 rounds print 10.
    std::printf("  pauses asked per scan (returned at once): %zu\n",
                sleeps.CallCount() / static_cast<std::size_t>(kRounds));
    // A scan of 0.011 s against a read of 0.010 s gives 1.10, which meets the goal of 1.2.
    const double ratio = moduleCpu / readCpu;
    goals.Add({"symbol scan, CPU", Format("%.4f s", moduleCpu),
               Format("whole-file read(2) %.4f s", readCpu),
               Format("within %.1fx (%.2fx)", kCpuRatioGoal, ratio), ratio <= kCpuRatioGoal});

    // Without the wrappers the counters stay at zero, and the goals below would be met with
    // nothing measured.
    if (!sgbench::AllocationsCounted()) {
        std::printf("  allocations: not counted under a sanitizer; see the default build\n");
        return;
    }
    sleeps.Clear();
    const sgbench::AllocationFigures machine = ScanAllocations();
    const sgbench::AllocationFigures once = FixtureTableAllocations(1, sleeps);
    const sgbench::AllocationFigures longer = FixtureTableAllocations(kTableCopies, sleeps);
    // The baseline is counted in the same way as the scans; its buffer exists already, so only
    // what opening and reading allocate can appear.
    sgbench::ResetAllocationCount();
    static_cast<void>(ReadWhole(kKallsyms));
    const sgbench::AllocationFigures baseline = sgbench::AllocationsSinceReset();
    std::printf(
        "  allocations per scan (the sleep recorder's own included): machine table %s; "
        "its copy as a file %s; %d copies in one file %s\n",
        AllocationText(machine).c_str(), AllocationText(once).c_str(), kTableCopies,
        AllocationText(longer).c_str());
    // Met only when both fixture tables take exactly the same number of calls; a single call more
    // for the longer one misses the goal. The machine table's count is printed above but not
    // judged.
    goals.Add(
        {"symbol scan, allocations",
         Format("%llu calls (%d x as long: %llu)", static_cast<unsigned long long>(once.calls),
                kTableCopies, static_cast<unsigned long long>(longer.calls)),
         Format("read(2): %llu, into the bench's buffer",
                static_cast<unsigned long long>(baseline.calls)),
         "not growing with the table", once.calls == longer.calls});
    // The goal is judged by the worst of the three scans, so a peak that grows with the table
    // shows here.
    const std::size_t peak = std::max({machine.peakBytes, once.peakBytes, longer.peakBytes});
    goals.Add({"symbol scan, peak heap", Format("%.1f KiB", static_cast<double>(peak) / 1024.0),
               Format("read(2): %.1f KiB", static_cast<double>(baseline.peakBytes) / 1024.0),
               "under 1 MiB", peak < kPeakHeapGoal});
}

bool IsDecimal(const char* name)
{
    // Without this check an empty name would pass the loop below untested and count as a number.
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

// Baseline: every numeric process and thread directory listed, each stack file opened by its
// path and read once. Returns the number of threads.
uint64_t PlainStackLoop()
{
    // Static, so the 64 KiB neither weigh on the thread's stack nor add an allocation to each
    // pass.
    static char s_stack[64 * 1024];
    uint64_t tasks = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    while (const dirent* process = readdir(proc)) {
        if (!IsDecimal(process->d_name)) {
            continue;
        }
        const std::string taskDir = std::string("/proc/") + process->d_name + "/task";
        DIR* taskList = opendir(taskDir.c_str());
        // A process can end between being listed and being opened; it is then passed over and its
        // threads are not counted.
        if (taskList == nullptr) {
            continue;
        }
        while (const dirent* task = readdir(taskList)) {
            if (!IsDecimal(task->d_name)) {
                continue;
            }
            const std::string stack = taskDir + "/" + task->d_name + "/stack";
            const int fd = open(stack.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                static_cast<void>(read(fd, s_stack, sizeof(s_stack)));
                close(fd);
            }
            // Counts each thread listed, also one whose stack file did not open, so the result is
            // the number of threads met and not of stacks read.
            ++tasks;
        }
        closedir(taskList);
    }
    closedir(proc);
    return tasks;
}

void ModuleSearch()
{
    std::string stack;
    // The result and the text are dropped: only the cost of the search matters here.
    static_cast<void>(SearchTaskStack(std::string(kImpossibleKeyword), stack));
}

// Gives the listed calls per thread: 300 openat calls over 100 tasks print "openat 3.00". Calls of
// other kinds are in the window's total but not in this text, so the figures may add up to less
// than the total. The number of tasks must not be zero.
std::string Breakdown(const sgbench::SyscallWindow& window, double tasks)
{
    const struct {
        long number;
        const char* name;
    } calls[] = {{SYS_openat, "openat"}, {SYS_newfstatat, "newfstatat"},
                 {SYS_fstat, "fstat"},   {SYS_read, "read"},
                 {SYS_close, "close"},   {SYS_getdents64, "getdents64"}};
    std::string text;
    for (const auto& call : calls) {
        const auto found = window.byNumber.find(call.number);
        const uint64_t count = found != window.byNumber.end() ? found->second : 0;
        text += Format("%s %.2f  ", call.name, static_cast<double>(count) / tasks);
    }
    return text;
}

void MeasureSyscalls(sgbench::CGoalTable& goals)
{
    // Plain, module, plain: the module's threads are taken as the mean of the two around it.
    const sgbench::CountedRun run = sgbench::CountSyscalls([] {
        zyn::test::CSleepRecorder sleeps;
        std::vector<uint64_t> tasks;
        for (int part = 0; part < 3; ++part) {
            // A mark before and one after each part bound its window, which gives three windows:
            // plain, module, plain.
            sgbench::MarkSyscallWindow();
            if (part == 1) {
                ModuleSearch();
            } else {
                // Only the plain loop returns a thread count, so three parts leave two values.
                tasks.push_back(PlainStackLoop());
            }
            sgbench::MarkSyscallWindow();
        }
        return tasks;
    });
    // The fixed indexes below rely on exactly three windows and two values, so any other outcome
    // ends here without adding a goal.
    if (!run.ok || run.windows.size() != 3 || run.values.size() != 2) {
        std::printf("  system calls: the traced run failed\n");
        return;
    }
    // Threads come and go during the run, so the module's window is divided by the mean of its
    // neighbours: 200 before and 204 after give 202.
    const double tasks = static_cast<double>(run.values[0] + run.values[1]) / 2.0;
    // Both plain windows are averaged in the same way: 1000 and 1020 calls over 202 threads give
    // 5.00 per thread.
    const double plain =
        static_cast<double>(run.windows[0].total + run.windows[2].total) / 2.0 / tasks;
    const double module = static_cast<double>(run.windows[1].total) / tasks;
    std::printf("  system calls per thread, module:     %s\n",
                Breakdown(run.windows[1], tasks).c_str());
    // The first plain window is divided by its own thread count, not by the mean, so its figures
    // can differ slightly from the averaged one in the table.
    std::printf("  system calls per thread, plain loop: %s\n",
                Breakdown(run.windows[0], static_cast<double>(run.values[0])).c_str());
    // The goal is a difference, not a ratio: 5.80 per thread against 5.00 shows as +0.80 and is
    // met, and a module that needs fewer calls shows a negative figure.
    goals.Add(
        {"task-stack search, system calls",
         Format("%.0f (%.2f per thread)", static_cast<double>(run.windows[1].total), module),
         Format("plain loop %.0f (%.2f per thread)",
                static_cast<double>(run.windows[0].total + run.windows[2].total) / 2.0, plain),
         Format("at most %.0f more per thread (%+.2f)", kExtraCallsPerTaskGoal, module - plain),
         module - plain <= kExtraCallsPerTaskGoal});
}

bool StacksReadable()
{
    const std::string own = "/proc/self/task/" + std::to_string(gettid()) + "/stack";
    const int fd = open(own.c_str(), O_RDONLY | O_CLOEXEC);
    char byte = 0;
    // Opening alone proves too little, as the kernel may refuse at the read. A read of zero bytes
    // counts as readable, and a failed open skips the read.
    const bool readable = fd >= 0 && read(fd, &byte, 1) >= 0;
    if (fd >= 0) {
        close(fd);
    }
    return readable;
}

void MeasureStackSearch(sgbench::CGoalTable& goals)
{
    // Where the stacks cannot be read, both sides would time little but failures, so no goal is
    // added at all.
    if (!StacksReadable()) {
        std::printf(
            "task-stack search skipped: kernel stacks are unreadable here (root and a "
            "kernel with per-thread stack files are needed)\n");
        return;
    }
    std::printf("task-stack search: %llu threads\n",
                static_cast<unsigned long long>(PlainStackLoop()));
    const auto [moduleCpu, plainCpu] = AlternatingMedians(ModuleSearch, [] { PlainStackLoop(); });
    const double ratio = moduleCpu / plainCpu;
    goals.Add({"task-stack search, CPU", Format("%.2f ms", moduleCpu * kMillisPerSecond),
               Format("plain loop %.2f ms", plainCpu * kMillisPerSecond),
               Format("within %.1fx (%.2fx)", kCpuRatioGoal, ratio), ratio <= kCpuRatioGoal});
    MeasureSyscalls(goals);
}

}  // namespace

int main()
{
    const sgtest::ScopedEnv machineRoot("OSTRUM_HOST_ROOT", nullptr);
    zyn::CLogMessage::SetMaxLevel(zyn::ZYN_LOG_ERROR);
    // Lives to the end of main, because the stack search relies on pauses returning at once just
    // as the symbol scan does.
    zyn::test::CSleepRecorder sleeps;
    sgbench::CGoalTable goals;
    // The two measurements do not depend on each other: a table that cannot be read skips only the
    // symbol scan.
    if (access(kKallsyms, R_OK) == 0) {
        MeasureSymbolScan(goals, sleeps);
    } else {
        std::printf("symbol scan skipped: %s cannot be read here\n", kKallsyms);
    }
    MeasureStackSearch(goals);
    goals.Print("scan cost, this machine, one run:");
    // The status is 0 even when a goal is missed or a part was skipped; the printed table and the
    // notes above it tell which.
    return 0;
}
