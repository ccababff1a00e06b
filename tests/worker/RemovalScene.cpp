#include "RemovalScene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

#include "Config.h"
#include "ModuleImage.h"
#include "kernel/DriverSecGuard.h"
#include "standin/UninstallReport.h"
#include "state/Singleton.h"
#include "worker/SelfGuardWorker.h"

namespace sgtest {

namespace {

constexpr char kUninstallStandIn[] = "uninstall_driver_standin";
constexpr char kIgnoringUninstallStandIn[] = "uninstall_driver_standin_ignoring";
// How long a started stand-in may take, in real time, to report its run.
constexpr std::chrono::seconds kRunReportLimit{10};
constexpr std::chrono::milliseconds kRunReportPoll{2};
// The sleep hook reacts only to a millisecond sleep of exactly this length; other sleeps get no
// extra real time.
constexpr unsigned long kFirstCheckDelayMs = 1000;

// Creates the parent directory first, since copy_file does not. A failed copy is a non-fatal
// failure, so the test goes on.
void CopyProgram(const std::string& from, const std::string& to)
{
    MakeDirs(std::filesystem::path(to).parent_path().string());
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << "copy " << from << " to " << to << ": " << error.message();
}

// Splits at the first value mark, so a value may contain the mark itself. Unknown keys are
// skipped, and keys that are absent keep the defaults of UninstallRun.
UninstallRun ParseRun(const std::string& line)
{
    UninstallRun run;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, kReportFieldSeparator);) {
        const std::size_t mark = field.find(kReportValueMark);
        const std::string key = field.substr(0, mark);
        // Without the npos check, npos + 1 would wrap to 0 and the whole field would become the
        // value.
        const std::string value = mark == std::string::npos ? "" : field.substr(mark + 1);
        if (key == kReportPid) {
            run.pid = std::stoi(value);
        } else if (key == kReportArguments) {
            run.arguments = value;
        } else if (key == kReportBlocked) {
            run.blocked = value;
        } else if (key == kReportChanged) {
            run.changed = value;
        } else if (key == kReportDescriptors) {
            run.descriptors = value;
        } else if (key == kReportOutcome) {
            run.outcome = value;
        }
    }
    return run;
}

}  // namespace

std::string UninstallStandIn()
{
    return std::string(SG_TEST_BIN_DIR) + "/" + kUninstallStandIn;
}

std::string IgnoringUninstallStandIn()
{
    return std::string(SG_TEST_BIN_DIR) + "/" + kIgnoringUninstallStandIn;
}

RemovalScene::RemovalScene(SELF_GUARD_STATE state)
{
    emu.ListDriver();
    WriteFile(agent.DriverPath(), quorvane::MakeModuleImage("driver"));
    WriteOwner(agent.ExecutablePath());
    CSingleton<CConfig>::NewInstance()->SetSelfGuardVersion(kRecordedVersion);
    SetSelfGuardState(state);
}

RemovalScene::~RemovalScene()
{
    // Members are destroyed only after this body, so the worker must go here, before the guard and
    // configuration are removed.
    worker.reset();
    RemoveDriverSecGuard();
    CSingleton<CConfig>::RemoveInstance();
    SetSelfGuardState(SELF_GUARD_STATE_INIT);
}

CSelfGuardWorker& RemovalScene::Worker()
{
    if (!worker) {
        worker = std::make_unique<ScopedWorker>();
    }
    return **worker;
}

void RemovalScene::PlaceAgentExecutable(const std::string& program) const
{
    CopyProgram(program, agent.ExecutablePath());
}

void RemovalScene::PlaceOldProgram(const std::string& program) const
{
    CopyProgram(program, OldProgramPath());
}

void RemovalScene::WriteOwner(const std::string& owner) const
{
    WriteFile(agent.OwnerFilePath(), owner);
}

void RemovalScene::RemoveOwnerFile() const
{
    std::error_code error;
    std::filesystem::remove(agent.OwnerFilePath(), error);
}

void RemovalScene::LetUninstallProgramsRun()
{
    // Runs reported earlier are the baseline: with two lines already there, the first matching
    // wait ends when a third appears.
    m_nRunsAwaited = UninstallRuns().size();
    sleeps.SetWhileAsleep([this](const zyn::test::SleepCall& call) {
        if (call.kind != zyn::test::SleepCall::MILLISECONDS || call.amount != kFirstCheckDelayMs) {
            return;
        }
        ++m_nRunsAwaited;
        const auto deadline = std::chrono::steady_clock::now() + kRunReportLimit;
        // At the deadline the hook simply returns, so a missing run shows only in the test's own
        // checks.
        while (UninstallRuns().size() < m_nRunsAwaited &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kRunReportPoll);
        }
    });
}

std::vector<UninstallRun> RemovalScene::UninstallRuns() const
{
    std::vector<UninstallRun> runs;
    const std::string path = emu.Root() / kUninstallReportFile;
    if (!Exists(path)) {
        return runs;
    }
    // A line still being written has no line feed yet and is not a run so far.
    const std::string report = ReadFile(path);
    std::size_t begin = 0;
    // For "a\nb\nc" this yields a and b; c waits for its line feed.
    for (std::size_t end = report.find('\n'); end != std::string::npos;
         end = report.find('\n', begin)) {
        runs.push_back(ParseRun(report.substr(begin, end - begin)));
        begin = end + 1;
    }
    return runs;
}

bool RemovalScene::IsUninstallCopyPath(const std::string& path) const
{
    static const std::regex s_copy(R"(/\.UninstallDriver\.[0-9a-f]{16}/UninstallDriver)");
    const std::string dir = agent.RootDir();
    // The prefix test comes first because substr throws when the path is shorter than the root.
    return path.compare(0, dir.size(), dir) == 0 &&
           std::regex_match(path.substr(dir.size()), s_copy);
}

std::vector<std::string> RemovalScene::UninstallCopiesLeft() const
{
    std::vector<std::string> left;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(agent.RootDir(), error)) {
        const std::string name = entry.path().filename().string();
        // A prefix test; the directory counts even when it is empty.
        if (name.rfind(".UninstallDriver.", 0) == 0) {
            left.push_back(name);
        }
    }
    return left;
}

bool RemovalScene::InstallDirIntact() const
{
    return Exists(agent.DriverPath()) && Exists(agent.OwnerFilePath());
}

std::string RemovalScene::RecordedVersion() const
{
    return CSingleton<CConfig>::GetInstance()->GetSelfGuardVersion();
}

}  // namespace sgtest
