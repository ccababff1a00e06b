/*
 * Sets up the machine state a run of the real eBPF loader needs and reads back what that run did
 * to the kernel. MissingLoaderPrerequisite decides whether a run is possible; LoaderSandbox then
 * lays out the files, and ScopedEbpfMgr holds the manager singleton for the length of a test.
 * ProtectedTree talks to a separate process over text lines, while WaitForEvent and DrainEvents
 * take records from the manager's queue. The remaining functions ask the loaded library, the bpf
 * system call or /proc directly, so tests can compare the manager's view with the kernel's.
 */
#include "BpfLoaderEnv.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <signal.h>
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

namespace sgtest {

namespace {

namespace fs = std::filesystem;

constexpr char kBtfPath[] = "/sys/kernel/btf/vmlinux";
constexpr char kLoaderDir[] = SG_BPFLOADER_DIR;
constexpr char kLoaderLibrary[] = "libsecguard.so";
constexpr char kObjectSubPath[] = "secguard/quorvane_ebpf.bpf.o";
constexpr char kTreeExecutable[] = "bpfloader_tree";
constexpr char kHelperExecutable[] = "bpfloader_helper";
constexpr char kAgentExecutable[] = "Braxell";
constexpr char kSignalCommand[] = "signal";
constexpr char kSentReply[] = "sent";
constexpr char kStatusSymbol[] = "secguard_ebpf_get_status";
constexpr std::chrono::milliseconds kPollStep(1);
constexpr std::size_t kStartTicksField = 22;

// An empty directory setting counts as not built; without that check the paths would become
// "/libsecguard.so" and the like, at the root of the file system.
bool LoaderBuilt()
{
    return kLoaderDir[0] != '\0' && fs::exists(std::string(kLoaderDir) + "/" + kLoaderLibrary) &&
           fs::exists(std::string(kLoaderDir) + "/" + kObjectSubPath);
}

// A failed copy is only printed to stderr and the caller is not told, so a missing file shows up
// later, when something tries to use the target.
void CopyInto(const std::string& source, const std::string& target)
{
    MakeDirs(fs::path(target).parent_path().string());
    std::error_code error;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
    if (error) {
        std::fprintf(stderr, "copy %s: %s\n", source.c_str(), error.message().c_str());
    }
}

// Returns a new descriptor that the caller must close, or -1 when the kernel has no such program
// or refuses access. An open descriptor is itself a reference that keeps the program loaded.
int ProgramFdById(uint32_t id)
{
    bpf_attr attr;
    // The kernel rejects a bpf_attr with stray non-zero bytes beyond the fields a command uses, so
    // the whole union is cleared first.
    std::memset(&attr, 0, sizeof(attr));
    attr.prog_id = id;
    return static_cast<int>(syscall(__NR_bpf, BPF_PROG_GET_FD_BY_ID, &attr, sizeof(attr)));
}

// The kernel's name of the program, empty once it is gone.
std::string ProgramName(uint32_t id)
{
    const int fd = ProgramFdById(id);
    if (fd < 0) {
        return std::string();
    }
    bpf_prog_info info;
    std::memset(&info, 0, sizeof(info));
    bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.info.bpf_fd = static_cast<uint32_t>(fd);
    attr.info.info_len = sizeof(info);
    attr.info.info = reinterpret_cast<uint64_t>(&info);
    const bool read = syscall(__NR_bpf, BPF_OBJ_GET_INFO_BY_FD, &attr, sizeof(attr)) == 0;
    // Closed before the result is looked at, so the reference is dropped on failure as well.
    close(fd);
    return read ? std::string(info.name, strnlen(info.name, sizeof(info.name))) : std::string();
}

}  // namespace

// The checks run in order and only the first failing one is named; an unprivileged run reports the
// need for root even if the loader was not built either.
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
    CopyInto(Helper(), SafeHelper());
    // Adds the owner's rights to those the copy already has, so that the copy can be executed.
    fs::permissions(SafeHelper(), fs::perms::owner_all, fs::perm_options::add);
    // Only the path is set here; no file of that name is put into the application directory.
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

std::string LoaderSandbox::Helper()
{
    return std::string(SG_TEST_BIN_DIR) + "/" + kHelperExecutable;
}

std::string LoaderSandbox::SafeHelper() const
{
    return m_safeDir / kHelperExecutable;
}

ScopedEbpfMgr::ScopedEbpfMgr() : m_pMgr(CSingleton<CSecGuardEbpfMgr>::NewInstance()) {}

// The manager must be stopped through its pointer before RemoveInstance takes the singleton away.
ScopedEbpfMgr::~ScopedEbpfMgr()
{
    m_pMgr->Uninit();
    CSingleton<CSecGuardEbpfMgr>::RemoveInstance();
}

// The tree's first output line is its child's pid. Without a line m_child stays -1, and text that
// is no number gives 0; Started() is false for both.
ProtectedTree::ProtectedTree(const std::string& executable) : m_process({executable}), m_child(-1)
{
    std::string line;
    if (m_process.ReadLine(line)) {
        m_child = static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10));
    }
}

// Waiting for the reply makes this a synchronisation point: once it returns true, the root has
// reported the signal as sent, and whatever the test sends next comes later.
bool ProtectedTree::SignalChildFromInside()
{
    std::string line;
    return m_process.WriteLine(kSignalCommand) && m_process.ReadLine(line) && line == kSentReply;
}

bool WaitForEvent(CSecGuardEbpfMgr& mgr, kernel_event_ex& event, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    unsigned int errorCode = 0;
    // The queue is tried before the clock is read, so even a zero timeout takes a record that is
    // already waiting.
    while (!mgr.GetEvent(&event, errorCode)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

// Does not wait: a record that reaches the queue after the last GetEvent is not included.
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
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so this reads the
    // counters of the manager's copy and never starts a fresh one with its own state. The handle
    // still counts as a reference, which dlclose gives back.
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
            // Closed at once, because a descriptor kept open would hold the program loaded and
            // falsify a later count.
            close(fd);
            ++loaded;
        }
    }
    return loaded;
}

std::vector<std::string> LoadedProgramNames(const secguard_ebpf_status& status)
{
    std::vector<std::string> names;
    for (uint32_t index = 0; index < status.program_count; ++index) {
        std::string name = ProgramName(status.program_ids[index]);
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

std::size_t CountProgramsNamed(const std::string& name)
{
    std::size_t count = 0;
    bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    // Walks the ids upwards from 0, each call giving the next id above start_id. With programs 3
    // and 7 loaded it visits 3, then 7, and the call after 7 fails and ends the loop. A program
    // unloaded in between has an empty name and does not match a real one.
    while (syscall(__NR_bpf, BPF_PROG_GET_NEXT_ID, &attr, sizeof(attr)) == 0) {
        count += ProgramName(attr.next_id) == name ? 1U : 0U;
        attr.start_id = attr.next_id;
    }
    return count;
}

bool KernelAtLeast(unsigned int major, unsigned int minor)
{
    struct utsname name {};
    unsigned int runningMajor = 0;
    unsigned int runningMinor = 0;
    // Only the two leading numbers of the release are parsed, so "5.15.0-generic" gives 5 and 15.
    // Asked for 5.15, a 6.1 kernel passes on its major number alone, while 5.4 fails on the minor.
    // An unreadable release counts as too old.
    return uname(&name) == 0 &&
           std::sscanf(name.release, "%u.%u", &runningMajor, &runningMinor) == 2 &&
           (runningMajor > major || (runningMajor == major && runningMinor >= minor));
}

uint64_t ProcessStartTicks(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself contain spaces or ")", so only the
    // last ")" reliably ends it.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) {
        return 0;
    }
    // Fields after the name, counted from the state, the third.
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    // Twenty reads, for fields 3 to 22; the last one leaves the start time in `field`. A line that
    // ends early gives 0.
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

}  // namespace sgtest
