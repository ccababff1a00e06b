#include "BpfLoaderEnv.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "HostTestControl.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "state/Singleton.h"

extern char** environ;

namespace sgtest {

namespace {

namespace fs = std::filesystem;

constexpr char kBtfPath[] = "/sys/kernel/btf/vmlinux";
constexpr char kLoaderDir[] = SG_BPFLOADER_DIR;
constexpr char kLoaderLibrary[] = "libsecguard.so";
constexpr char kObjectSubPath[] = "secguard/quorvane_ebpf.bpf.o";
constexpr char kTreeExecutable[] = "bpfloader_tree";
constexpr char kAgentExecutable[] = "Braxell";
constexpr char kKillProgram[] = "/bin/kill";
constexpr char kSignalCommand[] = "signal\n";
constexpr char kSentReply[] = "sent";
constexpr char kStatusSymbol[] = "secguard_ebpf_get_status";
constexpr std::chrono::milliseconds kTreeReplyWait(5000);
constexpr std::chrono::milliseconds kExitWait(5000);
constexpr std::chrono::milliseconds kPollStep(1);
constexpr std::size_t kStartTicksField = 22;

bool LoaderBuilt()
{
    return kLoaderDir[0] != '\0' && fs::exists(std::string(kLoaderDir) + "/" + kLoaderLibrary) &&
           fs::exists(std::string(kLoaderDir) + "/" + kObjectSubPath);
}

void CopyInto(const std::string& source, const std::string& target)
{
    MakeDirs(fs::path(target).parent_path().string());
    std::error_code error;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
    if (error) {
        std::fprintf(stderr, "copy %s: %s\n", source.c_str(), error.message().c_str());
    }
}

// One line from the descriptor, waiting at most `timeout` for it.
bool ReadLine(int fd, std::chrono::milliseconds timeout, std::string& line)
{
    line.clear();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char byte = '\0';
        if (read(fd, &byte, 1) != 1) {
            return false;
        }
        if (byte == '\n') {
            return true;
        }
        line.push_back(byte);
    }
}

bool Spawn(const char* const* argv, pid_t& pid, int standardInput, int standardOutput)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (standardInput >= 0) {
        posix_spawn_file_actions_adddup2(&actions, standardInput, STDIN_FILENO);
    }
    if (standardOutput >= 0) {
        posix_spawn_file_actions_adddup2(&actions, standardOutput, STDOUT_FILENO);
    }
    const int error =
        posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0;
}

int ProgramFdById(uint32_t id)
{
    bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.prog_id = id;
    return static_cast<int>(syscall(__NR_bpf, BPF_PROG_GET_FD_BY_ID, &attr, sizeof(attr)));
}

}  // namespace

std::string MissingLoaderPrerequisite()
{
    if (geteuid() != 0) {
        return "loading eBPF programs needs root";
    }
    if (!fs::is_regular_file(kBtfPath)) {
        return std::string("the kernel has no BTF type information (") + kBtfPath + ")";
    }
    if (!LoaderBuilt()) {
        return "the eBPF loader was not built here (it needs clang's BPF target and libbpf-dev)";
    }
    return std::string();
}

// This kernel publishes its configuration only as /proc/config.gz; the support check reads
// /boot, so the fixture root holds the one line it looks for, true of every kernel with BTF.
LoaderSandbox::LoaderSandbox()
{
    struct utsname name {};
    uname(&name);
    m_root.WriteFile(std::string("/boot/config-") + name.release, "CONFIG_DEBUG_INFO_BTF=y\n");
    Symlink("/proc", m_root / "/proc");
    Symlink(kBtfPath, m_root / kBtfPath);
    CopyInto(std::string(kLoaderDir) + "/" + kLoaderLibrary, LibraryPath());
    CopyInto(std::string(kLoaderDir) + "/" + kObjectSubPath, ObjectPath());
    CopyInto(std::string(SG_TEST_BIN_DIR) + "/" + kTreeExecutable, TreeExecutable());
    zyn::test::SetApplicationFilePath(m_appDir / kAgentExecutable);
}

std::string LoaderSandbox::LibraryPath() const
{
    return m_appDir / kLoaderLibrary;
}

std::string LoaderSandbox::ObjectPath() const
{
    return m_appDir / kObjectSubPath;
}

std::string LoaderSandbox::TreeExecutable() const
{
    return m_safeDir / kTreeExecutable;
}

ScopedEbpfMgr::ScopedEbpfMgr() : m_pMgr(CSingleton<CSecGuardEbpfMgr>::NewInstance()) {}

ScopedEbpfMgr::~ScopedEbpfMgr()
{
    m_pMgr->Uninit();
    CSingleton<CSecGuardEbpfMgr>::RemoveInstance();
}

ProtectedTree::ProtectedTree(const std::string& executable)
    : m_root(-1), m_child(-1), m_nToTree(-1), m_nFromTree(-1)
{
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return;
    }
    const char* const argv[] = {executable.c_str(), nullptr};
    const bool spawned = Spawn(argv, m_root, input[0], output[1]);
    close(input[0]);
    close(output[1]);
    m_nToTree = input[1];
    m_nFromTree = output[0];
    std::string line;
    if (spawned && ReadLine(m_nFromTree, kTreeReplyWait, line)) {
        m_child = static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10));
    }
}

// The end of its input ends the tree.
ProtectedTree::~ProtectedTree()
{
    if (m_nToTree >= 0) {
        close(m_nToTree);
    }
    if (m_nFromTree >= 0) {
        close(m_nFromTree);
    }
    int status = 0;
    if (m_root > 0) {
        WaitForExit(m_root, kExitWait, status);
    }
}

bool ProtectedTree::SignalChildFromInside()
{
    std::string line;
    return write(m_nToTree, kSignalCommand, std::strlen(kSignalCommand)) ==
               static_cast<ssize_t>(std::strlen(kSignalCommand)) &&
           ReadLine(m_nFromTree, kTreeReplyWait, line) && line == kSentReply;
}

pid_t SendSignalFromOutside(pid_t target, const char* signalName)
{
    const std::string targetText = std::to_string(target);
    const char* const argv[] = {kKillProgram, "-s", signalName, targetText.c_str(), nullptr};
    pid_t pid = -1;
    int status = 0;
    if (!Spawn(argv, pid, -1, -1) || !WaitForExit(pid, kExitWait, status) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return pid;
}

bool WaitForEvent(CSecGuardEbpfMgr& mgr, kernel_event_ex& event, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    unsigned int errorCode = 0;
    while (!mgr.GetEvent(&event, errorCode)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

std::vector<kernel_event_ex> DrainEvents(CSecGuardEbpfMgr& mgr)
{
    std::vector<kernel_event_ex> events;
    kernel_event_ex event;
    unsigned int errorCode = 0;
    while (mgr.GetEvent(&event, errorCode)) {
        events.push_back(event);
    }
    return events;
}

bool ReadLoaderStatus(const std::string& libraryPath, secguard_ebpf_status& status)
{
    void* handle = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    const auto getStatus =
        reinterpret_cast<decltype(&secguard_ebpf_get_status)>(dlsym(handle, kStatusSymbol));
    const bool read = getStatus != nullptr && getStatus(&status) == 0;
    dlclose(handle);
    return read;
}

std::size_t CountLoadedPrograms(const secguard_ebpf_status& status)
{
    std::size_t loaded = 0;
    for (uint32_t index = 0; index < status.program_count; ++index) {
        const int fd = ProgramFdById(status.program_ids[index]);
        if (fd >= 0) {
            close(fd);
            ++loaded;
        }
    }
    return loaded;
}

uint64_t ProcessStartTicks(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) {
        return 0;
    }
    // Fields after the name, counted from the state, the third.
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    for (std::size_t index = 3; index <= kStartTicksField; ++index) {
        if (!(fields >> field)) {
            return 0;
        }
    }
    return std::strtoull(field.c_str(), nullptr, 10);
}

std::string OwnComm()
{
    std::string comm = ReadFile("/proc/self/comm");
    if (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    return comm;
}

bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout, int& status)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped != 0) {
            return reaped == pid;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

}  // namespace sgtest
