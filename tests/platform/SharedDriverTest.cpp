/*
 * Checks that separate processes under one system root share a single emulated driver. Each probe
 * or tool run is a new process, so what one sees of another's work has to come from the state kept
 * under that root, which the test also inspects directly through m_driver. The probe gets the root
 * and the preload library through its environment; the tool gets the root as an option and runs
 * without the library. The last two tests cover roots that are not directories and a preloaded
 * process with no root set.
 */
#include "SharedDriver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriverContract.h"
#include "EventRecord.h"
#include "ProcessRun.h"
#include "common/Fixture.h"

namespace {

using sgtest::BuiltLibrary;
using sgtest::BuiltProgram;
using sgtest::CChildProcess;
using sgtest::EnvChanges;

constexpr char kProtectedRoot[] = "/opt/ostrum";
constexpr char kProtectedFile[] = "/opt/ostrum/conf/self_guard_config";

// A sandbox's system root with the preloaded driver behind every process started in it.
class SharedDriver : public ::testing::Test {
protected:
    EnvChanges Sandbox() const
    {
        // The sanitizer wants its runtime first; a preload library comes before it here.
        return {{"OSTRUM_HOST_ROOT", m_root.Path()},
                {"LD_PRELOAD", BuiltLibrary("libquorvane_preload.so")},
                {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    }

    // Runs the probe with the steps; its output.
    std::string Probe(const std::vector<std::string>& steps) const
    {
        std::vector<std::string> argv = {BuiltProgram("quorvane-probe")};
        argv.insert(argv.end(), steps.begin(), steps.end());
        std::string output;
        EXPECT_EQ(sgtest::RunProgram(argv, Sandbox(), output), 0) << output;
        return output;
    }

    std::string Tool(const std::vector<std::string>& args, int expected = 0) const
    {
        std::vector<std::string> argv = {BuiltProgram("quorvane-emu"), "--root", m_root.Path()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string output;
        // Clears any inherited preload, so the tool works on the state itself and not from behind
        // the driver it controls.
        EXPECT_EQ(sgtest::RunProgram(argv, {{"LD_PRELOAD", ""}}, output), expected) << output;
        return output;
    }

    quorvane::SharedDriverState State()
    {
        quorvane::SharedDriverState state;
        // A failed snapshot is recorded but does not stop the test; the caller then goes on with
        // whatever the state holds.
        EXPECT_TRUE(m_driver.Snapshot(state));
        return state;
    }

    bool Listed() const
    {
        return sgtest::ReadFile(m_root / quorvane::kModulesPath).find(quorvane::kModuleName) !=
               std::string::npos;
    }

    sgtest::HostRoot m_root;
    // Declared after m_root, whose path its initialiser needs.
    quorvane::CSharedDriver m_driver{m_root.Path()};
};

TEST_F(SharedDriver, ADriverLoadedAndSetUpInOneProcessIsUnloadedFromAnother)
{
    // The order matters: the device can be opened only once the module is loaded, and the settings
    // go through the open descriptor.
    const std::string setUp = Probe(
        {"load", "open", "workmode=3", std::string("safe=") + kProtectedRoot, "status=1", "close"});
    EXPECT_NE(setUp.find("load=0 0"), std::string::npos) << setUp;
    // This is the result of the "status" step, 0 for success. The driver's own status, set to 1 by
    // that step, is checked in the snapshot below.
    EXPECT_NE(setUp.find("status=0 0"), std::string::npos) << setUp;

    quorvane::SharedDriverState state = State();
    EXPECT_TRUE(state.driver.loaded);
    EXPECT_TRUE(state.driver.hooksAttached);
    EXPECT_EQ(state.driver.status, 1);
    EXPECT_EQ(state.driver.workMode, 3);
    EXPECT_EQ(state.driver.safePaths, std::vector<std::string>{kProtectedRoot});
    EXPECT_EQ(state.driver.parameters, "arg_suffix=probe");
    // The probe closed its descriptor, so from here on only the hooks can keep the module in
    // place.
    EXPECT_TRUE(state.openers.empty());
    EXPECT_TRUE(Listed());
    EXPECT_TRUE(sgtest::Exists(m_driver.ImagePath()));

    // The hooks hold the module until the uninstaller detaches them.
    const std::string busy = Probe({"unload"});
    EXPECT_NE(busy.find("unload=-1 " + std::to_string(EWOULDBLOCK)), std::string::npos) << busy;
    // Detaching needs an open descriptor, and that descriptor would itself hold the module, so
    // "close" has to come before "unload".
    const std::string removed = Probe({"open", "unhook", "close", "unload"});
    EXPECT_NE(removed.find("unload=0 0"), std::string::npos) << removed;

    state = State();
    EXPECT_FALSE(state.driver.loaded);
    EXPECT_TRUE(state.driver.safePaths.empty());
    EXPECT_FALSE(Listed());
    EXPECT_NE(Probe({"open"}).find("open=-1 " + std::to_string(ENOENT)), std::string::npos);
}

TEST_F(SharedDriver, ADescriptorOfALiveProcessKeepsTheModuleAndOneOfAnEndedProcessDoesNot)
{
    // Detaches the hooks first, which leaves an open descriptor as the only thing that can block
    // the unload.
    Probe({"load", "open", "unhook", "close"});
    CChildProcess holder({BuiltProgram("quorvane-probe"), "open", "wait"}, Sandbox());
    // The probe prints this after its "open" step, so seeing it means the descriptor is already
    // held.
    ASSERT_TRUE(holder.WaitForOutput("wait=0"));
    EXPECT_EQ(State().openers.size(), 1U);

    const std::string held = Probe({"unload"});
    EXPECT_NE(held.find("unload=-1 " + std::to_string(EWOULDBLOCK)), std::string::npos) << held;

    // Ends the "wait" step. The probe then exits without a "close" step, so its descriptor goes
    // away with the process alone.
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
    const std::string freed = Probe({"unload"});
    EXPECT_NE(freed.find("unload=0 0"), std::string::npos) << freed;
}

TEST_F(SharedDriver, TheToolInjectsRecordsThatTheDeviceHandsOutInOrder)
{
    Probe({"load"});
    Tool({"inject", "unlink", "--path", kProtectedFile, "--src-pid", "4321"});
    Tool({"inject", "kill", "--pid", "77", "--signal", "9", "--src-pid", "4321"});

    // Three fetches for two queued records: the third must find the queue empty and fail with
    // ENOENT.
    const std::string fetched = Probe({"open", "fetch", "fetch", "fetch", "close"});

    EXPECT_NE(fetched.find(std::string("event=unlink by pid 4321 on ") + kProtectedFile),
              std::string::npos)
        << fetched;
    EXPECT_NE(fetched.find("event=kill by pid 4321 on process 77"), std::string::npos) << fetched;
    // Each record is printed as it is fetched, so positions in the output give the order: unlink
    // was injected first and must come out first.
    EXPECT_LT(fetched.find("event=unlink"), fetched.find("event=kill"));
    EXPECT_NE(fetched.find("fetch=-1 " + std::to_string(ENOENT)), std::string::npos) << fetched;
    // Fetching takes a record off the queue rather than just showing it.
    EXPECT_TRUE(State().driver.events.empty());
}

TEST_F(SharedDriver, TheToolShowsTheStateAndRefusesWhatTheDriverCannotTake)
{
    // The command is well formed but no driver is loaded yet, so the tool fails with 1. The
    // unknown kind of event on the next line is a usage mistake and gives 2.
    Tool({"inject", "unlink", "--path", kProtectedFile}, 1);
    Tool({"inject", "teleport", "--path", kProtectedFile}, 2);
    Probe({"load", "open", "workmode=2", std::string("safe=") + kProtectedRoot, "status=1"});
    Tool({"inject", "chmod", "--path", kProtectedFile, "--mode", "644"});

    const std::string shown = Tool({"show", "--json"});

    EXPECT_NE(shown.find("\"loaded\":true"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"status\":1"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"workMode\":2"), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string("\"safePaths\":[\"") + kProtectedRoot + "\"]"),
              std::string::npos)
        << shown;
    // No --src-pid was given, so the check stops before the number.
    EXPECT_NE(shown.find("chmod by pid"), std::string::npos) << shown;
}

TEST_F(SharedDriver, UnameReportsTheReleaseTheToolSetsAndOtherwiseTheMachines)
{
    // Keeps the probe's whole output, result line and release, to be compared once the override is
    // gone.
    const std::string machine = Probe({"uname"});
    Tool({"release", "9.9.9-other"});
    EXPECT_NE(Probe({"uname"}).find("release=9.9.9-other\n"), std::string::npos);
    // Without an argument the command withdraws the release set above.
    Tool({"release"});
    EXPECT_EQ(Probe({"uname"}), machine);
}

TEST_F(SharedDriver, QueueIsBoundedAndAStateFileThatIsNotOneFailsEveryCall)
{
    Probe({"load"});
    quorvane::TamperAttempt unlink;
    unlink.type = "unlink";
    std::string record;
    ASSERT_TRUE(quorvane::MakeEventRecord(unlink, record));
    // Fills the queue to exactly its limit, so the very next push is the first that must be
    // refused.
    for (std::size_t queued = 0; queued < quorvane::CSharedDriver::kMaxQueuedEvents; ++queued) {
        ASSERT_TRUE(m_driver.PushEvent(record));
    }
    EXPECT_FALSE(m_driver.PushEvent(record));
    // Checked before any further driver call, which could overwrite errno.
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(m_driver.PushEvent(record.substr(1)));

    // Replaces the state with text that cannot be read as one. The same error must then reach a
    // direct caller and a process behind the preload library. State() is not used here because it
    // expects the snapshot to succeed.
    sgtest::WriteFile(m_driver.StatePath(), "garbage\n");
    quorvane::SharedDriverState state;
    EXPECT_FALSE(m_driver.Snapshot(state));
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(Probe({"open"}).find("open=-1 " + std::to_string(EIO)), std::string::npos);
}

// A mistyped root would get a driver of its own that no agent sees: the tool makes nothing.
TEST(SharedDriverTool, ARootThatIsNoDirectoryIsRefusedAndLeftAlone)
{
    const sgtest::TempDir dir;
    sgtest::WriteFile(dir / "file", "not a directory");
    // `problem` is the part of the message that differs between cases; `fromEnvironment` selects
    // how the root reaches the tool.
    struct RootCase {
        const char* name;
        std::string root;
        bool fromEnvironment;
        const char* problem;
    };
    const RootCase cases[] = {
        {"missing, given with --root", dir / "missing", false, "does not exist"},
        {"missing, from the environment", dir / "missing", true, "does not exist"},
        {"a file", dir / "file", false, "is not a directory"},
    };
    for (const RootCase& test : cases) {
        SCOPED_TRACE(test.name);
        // One command that reads and two that would change the driver, since none of them may
        // create the root.
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"show"},
              {"release", "5.15.0-test"},
              {"inject", "unlink", "--path", kProtectedFile}}) {
            std::vector<std::string> argv = {BuiltProgram("quorvane-emu")};
            if (!test.fromEnvironment) {
                argv.insert(argv.end(), {"--root", test.root});
            }
            argv.insert(argv.end(), command.begin(), command.end());
            // With --root the variable is overridden too, so a value inherited from the test's own
            // environment cannot play a part.
            const EnvChanges env = test.fromEnvironment
                                       ? EnvChanges{{"OSTRUM_HOST_ROOT", test.root}}
                                       : EnvChanges{{"OSTRUM_HOST_ROOT", ""}};
            std::string output;
            // The status is 1, not the 2 of a usage mistake: the command line is well formed and
            // only the directory is unfit.
            EXPECT_EQ(sgtest::RunProgram(argv, env, output), 1) << output;
            // Compares the whole output, so any additional line fails the test as well.
            EXPECT_EQ(output, "quorvane-emu: the system root " + test.root + " " + test.problem +
                                  ": give an existing directory, the sandbox's system root (the "
                                  "agent's OSTRUM_HOST_ROOT)\n");
        }
        // Looked at after all three commands, so a directory made by any one of them would show.
        EXPECT_FALSE(sgtest::Exists(dir / "missing"));
        EXPECT_EQ(sgtest::ReadFile(dir / "file"), "not a directory");
    }
}

TEST(SharedDriverOutsideASandbox, EverythingPassesThrough)
{
    // The child starts from this process's environment, so the variable has to be removed here;
    // the changes passed below only set others.
    sgtest::ScopedEnv unset("OSTRUM_HOST_ROOT", nullptr);
    std::string output;
    ASSERT_EQ(sgtest::RunProgram({BuiltProgram("quorvane-probe"), "open", "uname"},
                                 {{"LD_PRELOAD", BuiltLibrary("libquorvane_preload.so")},
                                  {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}},
                                 output),
              0);
    // The machine has no such device: the open reaches the real file system.
    EXPECT_NE(output.find("open=-1 " + std::to_string(ENOENT)), std::string::npos) << output;
    // The library is loaded but has no root to work under, and the call must still succeed.
    EXPECT_NE(output.find("uname=0 0"), std::string::npos) << output;
}

}  // namespace
