// The uninstall program as the removal starts it: the agent daemon's copy, or the old driver
// program, run with "--stopdriver". It unloads the emulated driver of the system root the way
// the agent's kernel-module back-end does (hooks off, device closed, module deleted), then
// reports what it found at its start. The ignoring build takes the request and does nothing.
// Started without the request it is a resident old driver program: it waits to be killed.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DriverContract.h"
#include "EmulatedDriver.h"
#include "UninstallReport.h"

namespace {

#ifdef UNINSTALL_STANDIN_IGNORES_STOP
constexpr bool kIgnoresStop = true;
#else
constexpr bool kIgnoresStop = false;
#endif

// A resident that nobody kills ends on its own.
constexpr unsigned int kResidentLimitSeconds = 60;
constexpr int kFirstSignal = 1;
constexpr int kFirstInheritedFd = 3;
constexpr char kOwnFdDir[] = "/proc/self/fd";
constexpr unsigned int kDeleteFlags = O_NONBLOCK | O_EXCL;
constexpr mode_t kReportMode = 0644;
constexpr int kFailedStatus = 1;
constexpr int kNoFixtureStatus = 2;

void AddToList(std::string& list, int value)
{
    if (!list.empty()) {
        list += sgtest::kReportListSeparator;
    }
    list += std::to_string(value);
}

std::string BlockedSignals()
{
    sigset_t mask;
    sigemptyset(&mask);
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    std::string list;
    for (int sig = kFirstSignal; sig < NSIG; ++sig) {
        if (sigismember(&mask, sig) == 1) {
            AddToList(list, sig);
        }
    }
    return list;
}

// The C library refuses to show the signals it keeps for itself; those are passed over.
std::string ChangedDispositions()
{
    std::string list;
    for (int sig = kFirstSignal; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_DFL) {
            AddToList(list, sig);
        }
    }
    return list;
}

std::string InheritedDescriptors()
{
    std::string list;
    DIR* dir = opendir(kOwnFdDir);
    if (dir == nullptr) {
        return "unknown";
    }
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd >= kFirstInheritedFd && fd != own) {
            AddToList(list, fd);
        }
    }
    closedir(dir);
    return list;
}

std::string Failed(int error)
{
    return sgtest::kOutcomeFailed + std::to_string(error);
}

std::string Unload(const std::string& root)
{
    using quorvane::CEmulatedDriver;
    CEmulatedDriver driver(root);
    const std::string device = root + quorvane::kDevicePath;
    const int fd = CEmulatedDriver::Open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return Failed(errno);
    }
    const int unhooked = CEmulatedDriver::Ioctl(fd, quorvane::CMD_UNINSTALL_HOOK, 0);
    const int error = errno;
    CEmulatedDriver::Close(fd);
    if (unhooked < 0) {
        return Failed(error);
    }
    if (CEmulatedDriver::DeleteModule(quorvane::kModuleName, kDeleteFlags) != 0) {
        return Failed(errno);
    }
    return sgtest::kOutcomeUnloaded;
}

std::string Field(const char* key, const std::string& value)
{
    return std::string(key) + sgtest::kReportValueMark + value;
}

bool Report(const std::string& root, const std::vector<std::string>& fields)
{
    std::string line;
    for (const std::string& field : fields) {
        line += line.empty() ? field : sgtest::kReportFieldSeparator + field;
    }
    line += '\n';
    const std::string path = root + sgtest::kUninstallReportFile;
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kReportMode);
    if (fd < 0) {
        return false;
    }
    // One write, so concurrent runs never interleave their lines.
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return written;
}

[[noreturn]] void StayResident()
{
    alarm(kResidentLimitSeconds);
    for (;;) {
        pause();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], sgtest::kStopDriverRequest) != 0) {
        StayResident();
    }
    // Looked at before anything here opens a descriptor or touches a signal.
    const std::string blocked = BlockedSignals();
    const std::string changed = ChangedDispositions();
    const std::string descriptors = InheritedDescriptors();
    std::string arguments;
    for (int index = 0; index < argc; ++index) {
        arguments += (index == 0 ? "" : " ") + std::string(argv[index]);
    }
    // Only ever a fixture tree: the machine's own modules are not the stand-in's to touch.
    const char* root = std::getenv(sgtest::kHostRootVariable);
    if (root == nullptr || root[0] == '\0') {
        return kNoFixtureStatus;
    }
    const std::string rootPath = root;
    const std::string outcome = kIgnoresStop ? sgtest::kOutcomeIgnored : Unload(rootPath);
    const bool reported = Report(
        rootPath,
        {Field(sgtest::kReportPid, std::to_string(getpid())),
         Field(sgtest::kReportArguments, arguments), Field(sgtest::kReportBlocked, blocked),
         Field(sgtest::kReportChanged, changed), Field(sgtest::kReportDescriptors, descriptors),
         Field(sgtest::kReportOutcome, outcome)});
    return reported && outcome.rfind(sgtest::kOutcomeFailed, 0) != 0 ? 0 : kFailedStatus;
}
