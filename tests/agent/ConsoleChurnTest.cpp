/*
 * Runs the agent, a driver download server and a console as child processes, and checks that each
 * injected tamper attempt lands in the console's record once and in order, although the console is
 * stopped repeatedly and the agent is killed once. Set-up lays out the file trees, then starts
 * server, console and agent; Install() steers the agent through the console's control socket until
 * a task succeeds. From then on Inject() extends m_injected, and Delivered() compares that list
 * with the paths read back from the record. Successive consoles get the same sockets and record
 * file, so the record has to span all of them.
 */
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AlgorithmUtil.h"
#include "ModuleImage.h"
#include "common/Fixture.h"
#include "events/ReportCheck.h"
#include "host/TlsFiles.h"
#include "host/WaitUntil.h"
#include "install/InstallPaths.h"
#include "platform/ProcessRun.h"

namespace {

using sgtest::BuiltLibrary;
using sgtest::BuiltProgram;
using sgtest::CChildProcess;

constexpr char kDriverVersion[] = "00_13";
constexpr char kEventMsg[] = "T_MSG_QUORVANE_EVENT";
constexpr char kTaskResultMsg[] = "T_MSG_PLUGIN_RTAP_RSP_QUORVANE";
constexpr std::chrono::milliseconds kPatience{30000};
// Six rounds over the three entries of kStops use each way of stopping twice: rounds 0 and 3 take
// the first, 1 and 4 the second, 2 and 5 the third.
constexpr int kRestarts = 6;
constexpr int kEventsWhileDown = 2;
// Injected just before each stop, so some are in flight when the console dies: fetched and not
// yet sent, in its socket unread, or read and not yet recorded.
constexpr int kBurst = 4;

// How a console goes while events are on their way to it. A frozen one has the burst sent into
// its socket and never reads it.
struct Stop {
    const char* name;
    int signal;
    // Pairs with SIGKILL only: a process halted by SIGSTOP still dies from SIGKILL, whereas
    // SIGTERM would stay pending and StopConsole() would wait for an exit that does not come.
    bool frozen;
};
constexpr Stop kStops[] = {
    {"killed with lines unread", SIGKILL, true},
    {"killed at once", SIGKILL, false},
    {"stopped at once", SIGTERM, false},
};
constexpr std::size_t kDigestSlice = 51200;

// A whole run as the demo lays it out: the system root with the emulated driver behind every
// process, an agent root holding a copy of Braxell and its INI file, the driver download
// server, and a console that the test stops and starts again while tamper attempts are
// injected.
class ConsoleChurn : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The system root comes first because MakeAgentRoot() points OSTRUM_HOST_ROOT at it to
        // work out the image path. The server precedes the agent because its address goes into the
        // agent's INI file.
        MakeSystemRoot();
        MakeAgentRoot();
        // A failed ASSERT in a helper returns from that helper only; the wrapper makes SetUp()
        // stop as well, so nothing is started on top of a failed step.
        ASSERT_NO_FATAL_FAILURE(StartDownloadServer());
        ASSERT_NO_FATAL_FAILURE(StartConsole());
        ASSERT_NO_FATAL_FAILURE(StartAgent());
    }

    sgtest::EnvChanges Sandbox() const
    {
        // Goes to the agent alone; the emulator learns the same system root from its --root
        // argument instead, which is how both reach one driver state. The sanitizer option keeps
        // AddressSanitizer from refusing to start when another library is preloaded ahead of its
        // runtime.
        return {{"OSTRUM_HOST_ROOT", m_system.Path()},
                {"LD_PRELOAD", BuiltLibrary("libquorvane_preload.so")},
                {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    }

    void MakeSystemRoot()
    {
        sgtest::WriteFile(m_system / "proc/modules", "ext4 1081344 1 - Live 0x0000000000000000\n");
        sgtest::WriteFile(m_system / "proc/kallsyms",
                          "ffffffff81400000 T do_execveat_common.isra.0\n");
        sgtest::WriteFile(m_system / "sys/kernel/btf/vmlinux", "BTF\n");
        sgtest::MakeDirs(m_system / "dev");
    }

    void MakeAgentRoot()
    {
        sgtest::MakeDirs(m_root / "bin/conf");
        std::filesystem::copy_file(BuiltProgram("Braxell"), m_root / "bin/Braxell");
        std::filesystem::copy_file(BuiltLibrary("libsecguard.so"), m_root / "bin/libsecguard.so");
        // The image the server publishes for the kernel the agent sees.
        const sgtest::ScopedEnv root("OSTRUM_HOST_ROOT", m_system.Path().c_str());
        // The version directory, here images/00_13/, is part of the path below the server's
        // --root, and the same constant is written as driver_version in the INI file, so the two
        // must change together.
        const std::string image =
            m_run / ("images/" + std::string(kDriverVersion) + "/" + GetKoSubPath(false));
        sgtest::WriteFile(image, quorvane::MakeModuleImage());
        sgtest::WriteFile(image + ".md5",
                          zyn::CAlgorithmUtil::toHex(
                              zyn::CAlgorithmUtil::GetFileMD5BySlice_s(image, kDigestSlice, 0)));
    }

    void StartDownloadServer()
    {
        const zyn::ConsoleCredentials server = m_tls.Console();
        m_pServer = std::make_unique<CChildProcess>(
            std::vector<std::string>{BuiltProgram("ostrum-driver-server"), "--root",
                                     m_run / "images", "--cert", server.certFile, "--key",
                                     server.keyFile, "--address-file", m_run / "download.address"},
            sgtest::EnvChanges());
        // The address is known only once the server has written this file, so the INI file below
        // cannot be made any earlier.
        ASSERT_TRUE(hosttest::WaitUntil(
            [&] { return !sgtest::ReadFile(m_run / "download.address").empty(); }, kPatience))
            << m_pServer->Output();
        sgtest::WriteFile(
            m_root / "bin/conf/self_guard_config",
            "driver_download_server = " + sgtest::ReadFile(m_run / "download.address") +
                "\ndriver_version = " + kDriverVersion + "\nwork_mode = 1\n");
    }

    void StartConsole()
    {
        m_pConsole = std::make_unique<CChildProcess>(
            std::vector<std::string>{BuiltProgram("ostrum-console"), "serve", "--listen", Agents(),
                                     "--control", Control(), "--record", Record()},
            sgtest::EnvChanges());
        // Returning before the console listens would let a following ConsoleSays() run against a
        // control socket that is not there yet.
        ASSERT_TRUE(m_pConsole->WaitForOutput("listening for agents on")) << m_pConsole->Output();
    }

    void StopConsole(int signal)
    {
        ASSERT_TRUE(m_pConsole->Signal(signal));
        // Reaping the process here means that events injected afterwards really fall into an
        // outage, and that the next console does not share sockets and record with a dying one.
        m_pConsole->Wait();
        m_pConsole.reset();
    }

    void StartAgent()
    {
        // The new process starts before the old CChildProcess object is destroyed, so a caller
        // replacing an agent must have ended the old one first. The root and log paths stay the
        // same, which lets the new agent find what the old one left there.
        m_pAgent = std::make_unique<CChildProcess>(
            std::vector<std::string>{m_root / "bin/Braxell", "--root", m_root.Path(), "--console",
                                     Agents(), "--log", m_run / "agent.log", "--ca-file",
                                     m_tls.Console().caFile},
            Sandbox());
        ASSERT_TRUE(m_pAgent->Started());
    }

    void ConsoleSays(const std::vector<std::string>& command)
    {
        std::vector<std::string> argv = {BuiltProgram("ostrum-console"), "send", "--control",
                                         Control()};
        argv.insert(argv.end(), command.begin(), command.end());
        std::string output;
        ASSERT_EQ(sgtest::RunProgram(argv, sgtest::EnvChanges(), output), 0) << output;
    }

    void Emulator(const std::vector<std::string>& command, std::string& output)
    {
        std::vector<std::string> argv = {BuiltProgram("quorvane-emu"), "--root", m_system.Path()};
        argv.insert(argv.end(), command.begin(), command.end());
        ASSERT_EQ(sgtest::RunProgram(argv, sgtest::EnvChanges(), output), 0) << output;
    }

    // A tamper attempt on a file of its own name, so the console's record tells them apart.
    void Inject()
    {
        // The list only grows, so its size gives a fresh name each time: churn-0 first, churn-6
        // for the seventh. A repeated delivery therefore shows as a repeated path.
        const std::string path = m_root / ("bin/conf/churn-" + std::to_string(m_injected.size()));
        std::string output;
        ASSERT_NO_FATAL_FAILURE(Emulator({"inject", "unlink", "--path", path}, output));
        // Added only after the emulator has succeeded, so the expected list holds no attempt that
        // the driver never got.
        m_injected.push_back(path);
    }

    // The module has taken every injected attempt from the driver.
    bool AllFetched()
    {
        std::string output;
        // Fetched means only that the driver's queue is empty; it does not say whether the events
        // have been sent. If the command fails, the ASSERT inside marks the test as failed but
        // polling goes on.
        Emulator({"show", "--json"}, output);
        return sgtest::ParseJson(output)["events"].empty();
    }

    bool AgentLogged(const std::string& text) const
    {
        return sgtest::ReadFile(m_run / "agent.log").find(text) != std::string::npos;
    }

    // What the consoles recorded from the agent, in order.
    std::vector<Json::Value> Received() const
    {
        std::vector<Json::Value> messages;
        std::istringstream lines(sgtest::ReadFile(Record()));
        std::string line;
        while (std::getline(lines, line)) {
            Json::Value entry;
            // A line that does not parse is passed over, so one cut short by SIGKILL, or read
            // while it is being written, does not count as a message.
            if (Json::Reader().parse(line, entry) && entry["direction"] == "in") {
                messages.push_back(entry);
            }
        }
        return messages;
    }

    std::vector<std::string> TamperPaths() const
    {
        std::vector<std::string> paths;
        for (const Json::Value& message : Received()) {
            if (message["name"] == kEventMsg && message["json"]["type"] == "unlink") {
                paths.push_back(message["json"]["dstPath"].asString());
            }
        }
        return paths;
    }

    bool TaskSucceeded() const
    {
        for (const Json::Value& message : Received()) {
            if (message["name"] == kTaskResultMsg &&
                message["json"]["check_msg"][0]["execinfo"][0]["errCode"].asInt() == 0) {
                return true;
            }
        }
        return false;
    }

    void Install()
    {
        // ConsoleSays() checks just the exit status of the sending program, so the agent's own
        // progress is taken from its log and from the record before the next step relies on it.
        ASSERT_TRUE(
            hosttest::WaitUntil([&] { return AgentLogged("console connected"); }, kPatience));
        ASSERT_NO_FATAL_FAILURE(ConsoleSays({"mode", "0"}));
        ASSERT_TRUE(hosttest::WaitUntil(
            [&] { return AgentLogged("uninstall old Quorvane success"); }, kPatience))
            << sgtest::ReadFile(m_run / "agent.log");
        ASSERT_NO_FATAL_FAILURE(ConsoleSays({"protect", "on"}));
        ASSERT_NO_FATAL_FAILURE(ConsoleSays({"install"}));
        ASSERT_TRUE(hosttest::WaitUntil([&] { return TaskSucceeded(); }, kPatience))
            << sgtest::ReadFile(m_run / "agent.log");
    }

    // Comparing whole vectors checks loss, order and repetition at once: for a, b, c injected,
    // both a, b, b, c and b, a, c fail.
    bool Delivered() const { return TamperPaths() == m_injected; }

    std::string Agents() const { return "unix:" + m_run / "console/agents.sock"; }
    std::string Control() const { return "unix:" + m_run / "console/control.sock"; }
    std::string Record() const { return m_run / "record.jsonl"; }

    sgtest::TempDir m_system;
    sgtest::TempDir m_root;
    sgtest::TempDir m_run;
    // Built from m_run, so it must stay declared after it. The process objects below are destroyed
    // before the directories their programs use.
    hosttest::CTlsFiles m_tls{m_run.Path(), "run"};
    std::unique_ptr<CChildProcess> m_pServer;
    std::unique_ptr<CChildProcess> m_pConsole;
    std::unique_ptr<CChildProcess> m_pAgent;
    std::vector<std::string> m_injected;
};

TEST_F(ConsoleChurn, EveryTamperAttemptTheModuleFetchedReachesTheConsoleOnceInOrder)
{
    ASSERT_NO_FATAL_FAILURE(Install());
    for (int round = 0; round < kRestarts; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Stop& stop = kStops[static_cast<std::size_t>(round) % std::size(kStops)];
        SCOPED_TRACE(stop.name);
        if (stop.frozen) {
            // Halted before the burst so that it reads none of it; the kernel still accepts bytes
            // into the socket's buffer meanwhile.
            ASSERT_TRUE(m_pConsole->Signal(SIGSTOP));
        }
        for (int event = 0; event < kBurst; ++event) {
            ASSERT_NO_FATAL_FAILURE(Inject());
        }
        if (stop.frozen) {
            // Without this wait the kill could come while the burst is still queued in the driver,
            // and no unread lines would be lost with the console. The other stops skip it, so
            // their events may be at any stage.
            ASSERT_TRUE(hosttest::WaitUntil([&] { return AllFetched(); }, kPatience));
        }
        ASSERT_NO_FATAL_FAILURE(StopConsole(stop.signal));
        for (int event = 0; event < kEventsWhileDown; ++event) {
            ASSERT_NO_FATAL_FAILURE(Inject());
        }
        // A console started sooner could receive these events directly, and the case of keeping
        // them through an outage would go untested.
        ASSERT_TRUE(hosttest::WaitUntil([&] { return AllFetched(); }, kPatience));
        ASSERT_NO_FATAL_FAILURE(StartConsole());
    }
    EXPECT_TRUE(hosttest::WaitUntil([&] { return Delivered(); }, kPatience))
        << ::testing::PrintToString(TamperPaths());

    // The agent itself dies by SIGKILL during an outage; the next one delivers what it kept.
    ASSERT_NO_FATAL_FAILURE(StopConsole(SIGKILL));
    for (int event = 0; event < kEventsWhileDown; ++event) {
        ASSERT_NO_FATAL_FAILURE(Inject());
    }
    // Events still in the driver's queue would not be the first agent's to keep, so the kill has
    // to wait until it has taken them.
    ASSERT_TRUE(hosttest::WaitUntil([&] { return AllFetched(); }, kPatience));
    ASSERT_TRUE(m_pAgent->Signal(SIGKILL));
    m_pAgent->Wait();
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    ASSERT_NO_FATAL_FAILURE(StartConsole());
    EXPECT_TRUE(hosttest::WaitUntil([&] { return Delivered(); }, kPatience))
        << ::testing::PrintToString(TamperPaths());
    // Reads the record once more, which prints both lists on a mismatch and catches an extra copy
    // that arrived after the wait ended.
    EXPECT_EQ(TamperPaths(), m_injected);
}

}  // namespace
