// One table of expectations for both process readers: the real /proc reader, on processes this
// test starts, and the fake, told the same table. A module test that passes on the fake then
// holds on a host too.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProcessUtil.h"
#include "common/FakeProcessUtil.h"
#include "common/Fixture.h"

// POSIX leaves this declaration to the program. Spawn passes it on so that a started child gets
// this process's environment.
extern char** environ;

namespace {

constexpr char kSleepProgram[] = "/bin/sleep";
constexpr char kNoSuchProgram[] = "sg-no-such-program";
constexpr char kKernelThreadDaemon[] = "kthreadd";
// The kernel's thread daemon has this pid only in the initial pid namespace. In a container the
// number may belong to an ordinary process or to none.
constexpr int kKernelThreadDaemonPid = 2;
// Above any pid_max, so never a process.
constexpr int kNoSuchPid = INT_MAX;
constexpr int kMaxCount = 10;
constexpr std::size_t kCommLength = 15;  // TASK_COMM_LEN without its NUL
constexpr std::chrono::milliseconds kSettleLimit{5000};
constexpr std::chrono::milliseconds kPollStep{5};
constexpr char kFakeBinDir[] = "/opt/ostrum/bin/";
// The second program gets the next number, 4102, so the fake pids have to stay far enough apart
// not to meet.
constexpr int kFakeFirstProgramPid = 4101;
constexpr int kFakeNamelessPid = 4200;
constexpr int kFakeEndedPid = 4300;
// Differs from the 0 that a query has to write for a missing process, so an out parameter left
// untouched shows up in the answer.
constexpr unsigned int kUnwrittenUid = 4294967295u;

// What a reader must say about one process. An empty text means that the query for it has to
// return false and leave an empty string.
struct ProcessDescription {
    int pid = 0;
    int ppid = 0;
    std::string name;
    std::string path;
    std::string cmdLine;
    // The kernel's own threads run as root; every other described process as this test does.
    bool kernelThread = false;
};

// Two runs of a program whose base name is longer than a comm holds, a process with an empty
// name, one that ended but is not reaped (no executable, no arguments), and the kernel's
// thread daemon where it can be seen.
struct ProcessTable {
    // The full file name, while the name field of each program holds only what fits in a comm.
    // Lookups by either must find both programs.
    std::string programBaseName;
    std::vector<ProcessDescription> programs;
    ProcessDescription nameless;
    ProcessDescription ended;
    // Unset where the real reader cannot see the daemon; the test that needs it is then skipped.
    std::optional<ProcessDescription> kernelThread;
};

// Unique to this test process, so a program of another run cannot answer for ours.
std::string ProgramBaseName()
{
    // Pid 12345 gives "Contract-12345-Sleeper", 22 characters, of which a comm keeps
    // "Contract-12345-". Even a one-digit pid gives 18, so the name is always cut. The mixed case
    // lets the lookups tell exact matching from matching in any case.
    return "Contract-" + std::to_string(getpid()) + "-Sleeper";
}

std::string Upper(std::string text)
{
    // The character goes through unsigned char because toupper is undefined for negative values
    // other than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string FirstWord(const std::string& text)
{
    // Without a space find gives npos and the whole text is returned; an empty text stays empty.
    return text.substr(0, text.find(' '));
}

// Where the process table comes from; the reader then answers through zyn::GetProcessUtil().
class ProcessSource {
public:
    // The fixture deletes the source through this base, and the real source has to end its
    // processes at that moment.
    virtual ~ProcessSource() = default;
    const ProcessTable& Table() const { return m_table; }

protected:
    ProcessTable m_table;
};

// Starts no process: it makes up the table and then enters the same descriptions in the fake, so
// they are both the fake's input and the expected answers.
class FakeSource final : public ProcessSource {
public:
    FakeSource()
    {
        const std::string path = kFakeBinDir + ProgramBaseName();
        const std::string self = std::string(kFakeBinDir) + "host_tests";
        m_table.programBaseName = ProgramBaseName();
        for (const char* argument : {"300", "301"}) {
            // The size of the list before the insertion numbers the programs: 4101 for the first,
            // 4102 for the second.
            const int pid = kFakeFirstProgramPid + static_cast<int>(m_table.programs.size());
            m_table.programs.push_back({pid, getpid(), ProgramBaseName().substr(0, kCommLength),
                                        path, path + " " + argument});
        }
        // Only the name is missing here; path and command line stay, as they do for a real process
        // that clears its name.
        m_table.nameless = {kFakeNamelessPid, getpid(), "", self, self + " --gtest_brief=1"};
        // The opposite case: an ended process keeps its name and loses its executable and its
        // arguments.
        m_table.ended = {kFakeEndedPid, getpid(), "host_tests", "", ""};
        m_table.kernelThread =
            ProcessDescription{kKernelThreadDaemonPid, 0, kKernelThreadDaemon, "", "", true};
        for (const ProcessDescription& process : m_table.programs) {
            Add(process, false);
        }
        Add(m_table.nameless, false);
        Add(m_table.ended, false);
        Add(*m_table.kernelThread, true);
    }

private:
    void Add(const ProcessDescription& process, bool kernelThread)
    {
        sgtest::FakeProcessUtil::Process entry;
        entry.ppid = process.ppid;
        entry.name = process.name;
        entry.path = process.path;
        entry.cmdLine = process.cmdLine;
        entry.kernelThread = kernelThread;
        // Must match what AddProcessQueries expects: root for kernel threads and this process's
        // own ids for the others.
        entry.realUid = kernelThread ? 0 : getuid();
        entry.effectiveUid = kernelThread ? 0 : geteuid();
        m_fake->Add(process.pid, entry);
    }

    sgtest::ScopedFakeProcessUtil m_fake;
};

// Gives the text as /proc has it, with its NUL bytes and final newline; the callers compare
// against that form or clean it up.
std::string ReadProc(int pid, const char* entry)
{
    return sgtest::ReadFile("/proc/" + std::to_string(pid) + "/" + entry);
}

std::string OwnCommandLine()
{
    std::string text = sgtest::ReadFile("/proc/self/cmdline");
    // Each argument in cmdline ends in a NUL. The last one is dropped and the others become
    // spaces, so "a", "NUL", "b", "NUL" turns into "a b".
    if (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

std::string OwnName()
{
    const std::string comm = sgtest::ReadFile("/proc/self/comm");
    // The kernel ends comm with a newline that is not part of the name.
    return comm.substr(0, comm.find('\n'));
}

// The processes, started for real; killed and reaped when the object goes.
class RealSource final : public ProcessSource {
public:
    // The order matters: the processes are started while the table is filled, since their pids
    // belong in it, and only the finished table can tell Settle what to wait for.
    RealSource()
    {
        const std::string copy = m_dir / ProgramBaseName();
        // The kernel takes a process's name from the file it runs, so a copy under a unique name
        // gives processes that no other program on the machine is mistaken for.
        std::filesystem::copy_file(kSleepProgram, copy);
        // The exe link in /proc names the resolved file, so a temporary directory reached through
        // a symlink would not compare equal without this.
        const std::string path = std::filesystem::canonical(copy).string();
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        m_table.programBaseName = ProgramBaseName();
        // Sleeping for 300 or 301 seconds outlasts the test, and the different arguments give the
        // two runs of one file distinct command lines.
        for (const char* argument : {"300", "301"}) {
            m_table.programs.push_back({Spawn(path, argument), getpid(),
                                        ProgramBaseName().substr(0, kCommLength), path,
                                        path + " " + argument});
        }
        // A fork without an exec keeps the executable and the arguments of this test process, so
        // those are expected unchanged beside the empty name.
        m_table.nameless = {ForkNameless(), getpid(), "", self, OwnCommandLine()};
        m_table.ended = {ForkEnded(), getpid(), OwnName(), "", ""};
        // The pid alone proves nothing inside a container, so the name is compared too before the
        // daemon enters the table.
        if (ReadProc(kKernelThreadDaemonPid, "comm") == std::string(kKernelThreadDaemon) + "\n") {
            m_table.kernelThread =
                ProcessDescription{kKernelThreadDaemonPid, 0, kKernelThreadDaemon, "", "", true};
        }
        // A constructor cannot use a fatal assertion, so the result is kept for SetUp to check.
        m_bSettled = Settle();
    }

    ~RealSource() override
    {
        for (const pid_t child : m_children) {
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
        }
    }

    // A copy would kill and reap the same children a second time.
    RealSource(const RealSource&) = delete;
    RealSource& operator=(const RealSource&) = delete;

    bool Settled() const { return m_bSettled; }

private:
    pid_t Spawn(const std::string& path, const char* argument)
    {
        // Passing the full path as argv[0] makes the command line start with it, as the table
        // says. The casts only suit the signature; posix_spawn does not change the strings.
        char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(argument),
                              nullptr};
        pid_t pid = -1;
        // posix_spawn returns an error number, not -1. Without a child there is nothing to record
        // for the destructor.
        if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
            return -1;
        }
        m_children.push_back(pid);
        return pid;
    }

    // Only system calls after the fork: the test process may run other threads.
    pid_t ForkNameless()
    {
        const pid_t pid = fork();
        if (pid == 0) {
            // Afterwards comm holds nothing but its newline, which is what Settle waits for.
            prctl(PR_SET_NAME, "");
            // pause returns after a handled signal, and the child must never leave this loop, or
            // it would go on running the tests as a second copy of the process.
            while (true) {
                pause();
            }
        }
        m_children.push_back(pid);
        return pid;
    }

    pid_t ForkEnded()
    {
        const pid_t pid = fork();
        if (pid == 0) {
            // _exit skips the exit handlers and does not flush output buffers copied from the
            // parent, which would print their text twice. Nobody waits for the child yet, so it
            // stays a zombie.
            _exit(0);
        }
        m_children.push_back(pid);
        return pid;
    }

    // Each process has reached the state the table describes: the programs run their own
    // command line, the nameless one dropped its name, the ended one is a zombie.
    bool Settle() const
    {
        const auto settled = [this] {
            bool done = ReadProc(m_table.nameless.pid, "comm") == "\n";
            for (const ProcessDescription& program : m_table.programs) {
                std::string cmdLine = ReadProc(program.pid, "cmdline");
                std::replace(cmdLine.begin(), cmdLine.end(), '\0', ' ');
                // The NUL after the last argument has become a space too, so the expected text
                // needs one at its end.
                done = done && cmdLine == program.cmdLine + " ";
            }
            const std::string stat = ReadProc(m_table.ended.pid, "stat");
            // In stat the state follows the name in brackets; searching with the closing bracket
            // keeps a Z inside the name from matching.
            return done && stat.find(") Z ") != std::string::npos;
        };
        const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
        // The state is checked before the clock, so processes that are ready at once cost no
        // sleep; otherwise it is polled every 5 ms for up to 5 seconds.
        while (!settled()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(kPollStep);
        }
        return true;
    }

    sgtest::TempDir m_dir;
    std::vector<pid_t> m_children;
    bool m_bSettled = false;
};

// One query, its answer rendered as text, and the answer the table calls for.
struct Expectation {
    std::string query;
    // Runs long after the function that built it has returned, so it keeps copies of what it needs
    // and gets the reader only when called. The same list therefore works for both readers.
    std::function<std::string(zyn::IProcessUtil&)> ask;
    std::string answer;
};

// Joins the return value and the output in one text, so a single comparison catches an error in
// either.
std::string Answer(bool ok, const std::string& text)
{
    return (ok ? "true: " : "false: ") + text;
}

std::string Answer(bool ok, const std::vector<int>& pids)
{
    // Every pid is followed by a space, the last one too: 4101 and 4102 that were found read
    // "true: 4101 4102 ".
    std::string text;
    for (const int pid : pids) {
        text += std::to_string(pid) + " ";
    }
    return Answer(ok, text);
}

using TextQuery = bool (*)(zyn::IProcessUtil& util, std::string& out, int pid);

void AddTextQuery(std::vector<Expectation>& table, const std::string& query, TextQuery call,
                  int pid, const std::string& text)
{
    table.push_back({query + " of " + std::to_string(pid),
                     [call, pid](zyn::IProcessUtil& util) {
                         // A query that fails without clearing its output would answer "false:
                         // stale", while the table calls for "false: ".
                         std::string out = "stale";
                         const bool ok = call(util, out, pid);
                         return Answer(ok, out);
                     },
                     Answer(!text.empty(), text)});
}

// Holds a plain function pointer, so the lambdas in the table of cases may not capture anything;
// the pid reaches them as an argument.
struct TextQueryCase {
    const char* query;
    TextQuery call;
    std::string text;
};

// What every per-process query answers for a process the table describes (or, with an
// empty description, for a process that does not exist).
void AddProcessQueries(std::vector<Expectation>& table, const ProcessDescription& process)
{
    // The space stands only between two parts that are both there; for an ended process both are
    // empty and so is the detail.
    const std::string detail = process.path.empty() || process.cmdLine.empty()
                                   ? process.path + process.cmdLine
                                   : process.path + " " + process.cmdLine;
    // The third argument of GetProcessPath chooses the source: true asks for the executable, false
    // for the first word of the command line. The two differ when a program was started by a
    // relative path.
    const TextQueryCase cases[] = {
        {"name",
         [](zyn::IProcessUtil& util, std::string& out, int pid) {
             return util.GetProcessName(out, pid, false);
         },
         process.name},
        {"lower-case name",
         [](zyn::IProcessUtil& util, std::string& out, int pid) {
             return util.GetProcessName(out, pid, true);
         },
         Lower(process.name)},
        {"executable",
         [](zyn::IProcessUtil& util, std::string& out, int pid) {
             return util.GetProcessPath(out, pid, true, false);
         },
         process.path},
        {"argv[0]",
         [](zyn::IProcessUtil& util, std::string& out, int pid) {
             return util.GetProcessPath(out, pid, false, false);
         },
         FirstWord(process.cmdLine)},
        {"command line",
         [](zyn::IProcessUtil& util, std::string& out, int pid) {
             return util.GetProcessCmdLine(out, pid);
         },
         process.cmdLine},
        {"detail",
         [](zyn::IProcessUtil& util, std::string& out, int pid) {
             return util.GetProcessDetail(out, pid);
         },
         detail},
    };
    for (const TextQueryCase& item : cases) {
        AddTextQuery(table, item.query, item.call, process.pid, item.text);
    }
    // The lambdas capture this copy, because the description they were built from may be gone when
    // they run.
    const int pid = process.pid;
    table.push_back(
        {"parent of " + std::to_string(pid),
         [pid](zyn::IProcessUtil& util) { return std::to_string(util.GetParentPid(pid)); },
         std::to_string(process.ppid)});
    // A missing process has no users.
    const bool exists = process.pid != 0 && process.pid != kNoSuchPid;
    const std::string ownUsers = std::to_string(getuid()) + " " + std::to_string(geteuid());
    // A kernel thread and a missing process share the text "0 0"; only the return value tells them
    // apart, true for the first and false for the second.
    const std::string users = exists && !process.kernelThread ? ownUsers : "0 0";
    table.push_back({"users of " + std::to_string(pid),
                     [pid](zyn::IProcessUtil& util) {
                         unsigned int realUid = kUnwrittenUid;
                         unsigned int effectiveUid = kUnwrittenUid;
                         const bool ok = util.GetProcessUids(pid, realUid, effectiveUid);
                         return Answer(
                             ok, std::to_string(realUid) + " " + std::to_string(effectiveUid));
                     },
                     Answer(exists, users)});
}

// Which of the table's program files each described process runs: the one its executable
// path names, if any.
void AddProgramFileQueries(std::vector<Expectation>& table,
                           const std::vector<ProcessDescription>& processes,
                           const std::vector<std::string>& files)
{
    // Asks about every pairing. With four processes and two files that makes eight queries; the
    // ended process has no path and so must match neither file.
    for (const ProcessDescription& process : processes) {
        for (const std::string& file : files) {
            const int pid = process.pid;
            table.push_back({std::to_string(pid) + " runs " + file,
                             [pid, file](zyn::IProcessUtil& util) {
                                 return Answer(util.IsProcessRunningFile(pid, file), "");
                             },
                             Answer(!process.path.empty() && process.path == file, "")});
        }
    }
}

// A handle opens on a running process and signals it (with 0, which only checks); none opens
// on a process that does not exist.
void AddHandleQuery(std::vector<Expectation>& table, int pid, bool running)
{
    table.push_back({"handle of " + std::to_string(pid),
                     [pid](zyn::IProcessUtil& util) {
                         // The three possible texts show how far the reader got: no handle, a
                         // handle that could not be signalled, or both steps done.
                         const int handle = util.OpenProcessHandle(pid);
                         if (handle < 0) {
                             return std::string("none");
                         }
                         const bool signalled = util.SignalProcessHandle(handle, 0);
                         util.CloseProcessHandle(handle);
                         return std::string(signalled ? "signalled" : "opened");
                     },
                     running ? "signalled" : "none"});
}

// Adds the lookup of ids and the plain question whether such a process runs. The result flag is
// separate from the pids because a valid name without a match is true with an empty list, while an
// empty name is false.
void AddNameQuery(std::vector<Expectation>& table, const std::string& name, int maxCount,
                  bool ignoreCase, bool ok, const std::vector<int>& pids)
{
    table.push_back({"ids named \"" + name + "\", at most " + std::to_string(maxCount) +
                         (ignoreCase ? ", any case" : ""),
                     [=](zyn::IProcessUtil& util) {
                         // Starts with a pid that cannot be real, so a lookup that adds to the
                         // list without clearing it first is noticed.
                         std::vector<int> found = {-1};
                         const bool answered =
                             util.GetPidsByName(found, name, maxCount, ignoreCase);
                         return Answer(answered, found);
                     },
                     Answer(ok, pids)});
    table.push_back({"running named \"" + name + "\"" + (ignoreCase ? ", any case" : ""),
                     [=](zyn::IProcessUtil& util) {
                         return Answer(util.IsProcessRunning(name, ignoreCase), "");
                     },
                     Answer(!pids.empty(), "")});
}

// The listed text of each described process, or "absent".
void AddListQuery(std::vector<Expectation>& table, bool withNames, bool kernelThreads,
                  const std::vector<ProcessDescription>& processes, bool listed)
{
    std::string expected;
    for (const ProcessDescription& process : processes) {
        // Without names a listed process reads "[] ", which still differs from "absent ". The
        // nameless process reads "[] " in both modes.
        expected += listed ? "[" + (withNames ? process.name : "") + "] " : "absent ";
    }
    table.push_back({std::string("list") + (withNames ? " with names" : "") +
                         (kernelThreads ? " with kernel threads" : ""),
                     [=](zyn::IProcessUtil& util) {
                         std::map<int, std::string> list;
                         const bool ok = util.GetProcessList(list, withNames, kernelThreads);
                         std::string text;
                         // Looks up only the described processes, since the real list also holds
                         // whatever else runs on the machine.
                         for (const ProcessDescription& process : processes) {
                             const auto found = list.find(process.pid);
                             text += found != list.end() ? "[" + found->second + "] " : "absent ";
                         }
                         return Answer(ok, text);
                     },
                     Answer(true, expected)});
}

std::vector<Expectation> Expectations(const ProcessTable& table)
{
    std::vector<Expectation> expectations;
    const std::vector<int> programPids = {table.programs[0].pid, table.programs[1].pid};
    // A copy, so that adding the other two processes does not change the program list of the
    // table.
    std::vector<ProcessDescription> described = table.programs;
    described.push_back(table.nameless);
    described.push_back(table.ended);
    for (const ProcessDescription& process : described) {
        AddProcessQueries(expectations, process);
    }
    // Neither number belongs to a process. The empty descriptions call for false and empty texts,
    // parent 0 and no handle.
    for (const int missing : {0, kNoSuchPid}) {
        AddProcessQueries(expectations, ProcessDescription{missing, 0, "", "", ""});
        AddHandleQuery(expectations, missing, false);
    }
    for (const ProcessDescription& process : table.programs) {
        AddHandleQuery(expectations, process.pid, true);
    }
    // The ended process gets no handle query, so the contract leaves open what a reader does with
    // a handle on a zombie.
    AddHandleQuery(expectations, table.nameless.pid, true);
    AddProgramFileQueries(expectations, described, {table.programs[0].path, table.nameless.path});
    const std::string comm = table.programs[0].name;
    AddNameQuery(expectations, table.programBaseName, kMaxCount, false, true, programPids);
    // With a limit of one, only the program started first is expected, though both match.
    AddNameQuery(expectations, table.programBaseName, 1, false, true, {programPids[0]});
    // The cut name has to find both programs as well as the full one does.
    AddNameQuery(expectations, comm, kMaxCount, false, true, programPids);
    AddNameQuery(expectations, Upper(table.programBaseName), kMaxCount, true, true, programPids);
    // The same upper-case name must find nothing once case counts, but the query itself still
    // succeeds.
    AddNameQuery(expectations, Upper(table.programBaseName), kMaxCount, false, true, {});
    AddNameQuery(expectations, kNoSuchProgram, kMaxCount, false, true, {});
    // An empty name is refused and does not stand for the nameless process in the table.
    AddNameQuery(expectations, "", kMaxCount, false, false, {});
    for (const bool withNames : {true, false}) {
        for (const bool kernelThreads : {true, false}) {
            AddListQuery(expectations, withNames, kernelThreads, described, true);
        }
    }
    expectations.push_back({"current process",
                            [](zyn::IProcessUtil& util) {
                                return std::to_string(util.GetCurrentPid()) + " child of " +
                                       std::to_string(util.GetCurrentParentPid());
                            },
                            std::to_string(getpid()) + " child of " + std::to_string(getppid())});
    return expectations;
}

// Holds a function instead of a finished source, so processes are started in SetUp of the test
// that uses them and not while the suite is being registered.
struct Reader {
    const char* name;
    std::unique_ptr<ProcessSource> (*make)();
};

const Reader kReaders[] = {
    {"Proc", [] { return std::unique_ptr<ProcessSource>(new RealSource()); }},
    {"Fake", [] { return std::unique_ptr<ProcessSource>(new FakeSource()); }},
};

class ProcessUtilContract : public ::testing::TestWithParam<Reader> {
protected:
    void SetUp() override
    {
        m_source = GetParam().make();
        // The cast gives null for the fake, which has nothing to wait for. If the real processes
        // never settled, the test stops here instead of reporting many wrong answers.
        const auto* real = dynamic_cast<const RealSource*>(m_source.get());
        ASSERT_TRUE(real == nullptr || real->Settled()) << "the started processes did not settle";
    }

    void Check(const std::vector<Expectation>& expectations) const
    {
        for (const Expectation& expectation : expectations) {
            // A non-fatal check, so one wrong answer does not hide the ones after it; the query
            // text names the failing entry.
            EXPECT_EQ(expectation.ask(*zyn::GetProcessUtil()), expectation.answer)
                << expectation.query;
        }
    }

    std::unique_ptr<ProcessSource> m_source;
};

TEST_P(ProcessUtilContract, AnswersEveryQueryAsTheTableSays)
{
    Check(Expectations(m_source->Table()));
}

TEST_P(ProcessUtilContract, KernelThreadsAreListedOnlyWhenAsked)
{
    const std::optional<ProcessDescription>& kernelThread = m_source->Table().kernelThread;
    // The fake always describes the daemon, so only the real reader can skip here.
    if (!kernelThread) {
        GTEST_SKIP() << "kernel threads are not visible in this pid namespace";
    }
    std::vector<Expectation> expectations;
    AddProcessQueries(expectations, *kernelThread);
    for (const bool withNames : {true, false}) {
        // The same process must appear when kernel threads are asked for and be absent when they
        // are not, with names or without, while both calls succeed.
        AddListQuery(expectations, withNames, true, {*kernelThread}, true);
        AddListQuery(expectations, withNames, false, {*kernelThread}, false);
    }
    Check(expectations);
}

// The last argument names the two runs Proc and Fake, where the default would number them.
INSTANTIATE_TEST_SUITE_P(Readers, ProcessUtilContract, ::testing::ValuesIn(kReaders),
                         [](const ::testing::TestParamInfo<Reader>& reader) {
                             return std::string(reader.param.name);
                         });

}  // namespace
