/*
 * Plays a device driver whose state several processes share through files in one directory under
 * the given system root. Operations on the driver run as a body inside Transact, which takes the
 * lock, reads and decodes the state, lets the model and the body change it, and writes it back
 * when its text differs. Bodies return a negative errno value on failure, which Result turns into
 * the -1 and errno of a system call. The descriptors handed out are open on the null device, so
 * the model alone answers calls on them.
 */
#include "SharedDriver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "SharedDriverState.h"

namespace quorvane {

namespace {

constexpr char kStateDir[] = "/run/quorvane";
constexpr char kStateFile[] = "/state";
// The lock has its own file because WriteWhole replaces the state file by rename: a lock on that
// file would stay with the replaced inode.
constexpr char kLockFile[] = "/lock";
constexpr char kImageFile[] = "/image";
constexpr char kPartialSuffix[] = ".partial";
constexpr char kNullDevice[] = "/dev/null";
constexpr mode_t kFileMode = 0644;
// Every holder keeps the lock for one short read-change-write; a wait this long means a holder
// is stuck, and the call fails instead of hanging its process.
constexpr std::chrono::seconds kLockBound(5);
constexpr std::chrono::milliseconds kLockPause(1);
constexpr long kCallFailed = -1;

// Held from construction to destruction. flock ties the lock to this one open of the file, so two
// threads of one process exclude each other too. Check Error before touching the state: nonzero
// means the lock is not held.
class CStateLock {
public:
    explicit CStateLock(const std::string& path)
        : m_nFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode))
    {
        const auto deadline = std::chrono::steady_clock::now() + kLockBound;
        // Polls instead of blocking in flock, so that the deadline can be checked between
        // attempts.
        while (m_nFd >= 0 && flock(m_nFd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() > deadline) {
                m_nError = errno == EWOULDBLOCK ? ETIMEDOUT : errno;
                return;
            }
            std::this_thread::sleep_for(kLockPause);
        }
        m_nError = m_nFd >= 0 ? 0 : errno;
    }

    // Closing the descriptor releases the lock.
    ~CStateLock()
    {
        if (m_nFd >= 0) {
            ::close(m_nFd);
        }
    }

    CStateLock(const CStateLock&) = delete;
    CStateLock& operator=(const CStateLock&) = delete;

    int Error() const { return m_nError; }

private:
    int m_nFd;
    int m_nError = 0;
};

// A sandbox whose driver was never touched has no state yet.
bool ReadWhole(const std::string& path, std::string& text)
{
    text.clear();
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        // For a file that is merely absent exists leaves no error, so the call succeeds with empty
        // text; a failed lookup returns false.
        return !error;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

// Written beside the target and renamed over it, so no reader ever sees half a state.
bool WriteWhole(const std::string& path, const std::string& text)
{
    // One fixed name is enough because the callers hold the lock, and the same directory keeps the
    // rename within one file system.
    const std::string partial = path + kPartialSuffix;
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out.good()) {
            return false;
        }
    }
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

bool IsAlive(int pid)
{
    // Signal 0 only probes. EPERM still proves that the process exists, so ESRCH alone counts as
    // ended.
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// A process that ended took its descriptors with it, as the kernel would.
void ForgetEndedOpeners(SharedDriverState& state)
{
    auto& openers = state.openers;
    openers.erase(std::remove_if(openers.begin(), openers.end(),
                                 [](const DeviceOpener& opener) { return !IsAlive(opener.pid); }),
                  openers.end());
}

std::vector<DeviceOpener>::iterator FindOpener(SharedDriverState& state, int fd)
{
    // Descriptor numbers are per process: an entry for descriptor 5 of another process must not
    // match 5 here.
    const int pid = getpid();
    return std::find_if(
        state.openers.begin(), state.openers.end(),
        [&](const DeviceOpener& opener) { return opener.pid == pid && opener.fd == fd; });
}

}  // namespace

// The paths are built by m_model, and members initialise in declaration order, so m_model has to
// be declared before them.
CSharedDriver::CSharedDriver(const std::string& systemRoot)
    : m_model(systemRoot),
      m_strDir(m_model.RootPath(kStateDir)),
      m_strDevice(m_model.RootPath(kDevicePath)),
      m_strHostRootDevice(m_model.RootPath(kHostRootDevicePath))
{
}

std::string CSharedDriver::StatePath() const
{
    return m_strDir + kStateFile;
}

std::string CSharedDriver::ImagePath() const
{
    return m_strDir + kImageFile;
}

bool CSharedDriver::IsDevicePath(const char* path) const noexcept
{
    return path != nullptr && (std::strcmp(path, m_strDevice.c_str()) == 0 ||
                               std::strcmp(path, m_strHostRootDevice.c_str()) == 0);
}

// Changes are saved even when body returns an error. An -EIO after body has run means they were
// not saved, so a body with outside effects may need an undo, as in Open.
template <typename Body>
long CSharedDriver::Transact(Body body)
{
    std::error_code made;
    // The error is not checked here: without the directory, opening the lock file fails and
    // reports it.
    std::filesystem::create_directories(m_strDir, made);
    const CStateLock lock(m_strDir + kLockFile);
    if (lock.Error() != 0) {
        return -lock.Error();
    }
    std::string before;
    SharedDriverState state;
    if (!ReadWhole(StatePath(), before) || !DecodeSharedState(before, state)) {
        return -EIO;
    }
    m_model.Sync(state.driver);
    // Runs before body, so that DeleteModule does not count descriptors of processes that died
    // without calling Close.
    ForgetEndedOpeners(state);
    const long result = body(state);
    const std::string after = EncodeSharedState(state);
    // On the very first call before is empty and after holds at least the header, so even Snapshot
    // creates the file.
    if (after != before && !WriteWhole(StatePath(), after)) {
        return -EIO;
    }
    return result;
}

long CSharedDriver::Result(long result)
{
    if (result < 0) {
        errno = static_cast<int>(-result);
        return kCallFailed;
    }
    return result;
}

int CSharedDriver::Open(const std::string& path, int flags)
{
    int opened = -1;
    const long result = Transact([&](SharedDriverState& state) -> long {
        const long allowed = m_model.Open(state.driver, path);
        if (allowed < 0) {
            return allowed;
        }
        // The caller gets a real descriptor number, unique in its process; of its flags only
        // O_CLOEXEC is used.
        opened = ::open(kNullDevice, O_RDWR | (flags & O_CLOEXEC));
        if (opened < 0) {
            return -errno;
        }
        state.openers.push_back(DeviceOpener{getpid(), opened});
        return opened;
    });
    // Reached when the state could not be written after the open: no saved entry names the
    // descriptor. Closing it before Result keeps close from overwriting errno.
    if (result < 0 && opened >= 0) {
        ::close(opened);
    }
    return static_cast<int>(Result(result));
}

int CSharedDriver::Close(int fd)
{
    return static_cast<int>(Result(Transact([&](SharedDriverState& state) -> long {
        const auto found = FindOpener(state, fd);
        if (found == state.openers.end()) {
            return -EBADF;
        }
        state.openers.erase(found);
        // The entry is dropped even if close fails, since Transact saves the state whatever the
        // body returns.
        return ::close(fd) == 0 ? 0 : -errno;
    })));
}

int CSharedDriver::Ioctl(int fd, unsigned long request, unsigned long argument)
{
    return static_cast<int>(Result(Transact([&](SharedDriverState& state) -> long {
        if (FindOpener(state, fd) == state.openers.end()) {
            return -EBADF;
        }
        DriverCall call;
        call.kind = CallKind::IOCTL;
        call.command = request;
        call.argument = argument;
        return m_model.Command(state.driver, call, nullptr);
    })));
}

long CSharedDriver::InitModule(const void* image, unsigned long size, const char* parameters)
{
    return Result(Transact([&](SharedDriverState& state) -> long {
        const long loaded = m_model.InitModule(state.driver, image, size, parameters);
        if (loaded < 0) {
            return loaded;
        }
        // The image stays beside the state, not in it: the state is rewritten at every call.
        const bool kept = WriteWhole(ImagePath(), state.driver.image);
        // EncodeSharedState has no line for the image, so it outlasts this call through the file
        // written above.
        state.driver.image.clear();
        return kept ? loaded : -EIO;
    }));
}

long CSharedDriver::DeleteModule(const char* name, unsigned int flags)
{
    return Result(Transact([&](SharedDriverState& state) {
        return m_model.DeleteModule(state.driver, name, flags, !state.openers.empty());
    }));
}

// Use the copy only on true: it is filled before the state is written, so a failed write returns
// false with the copy already changed. It carries no image.
bool CSharedDriver::Snapshot(SharedDriverState& snapshot)
{
    return Result(Transact([&](SharedDriverState& state) -> long {
               snapshot = state;
               return 0;
           })) == 0;
}

bool CSharedDriver::PushEvent(const std::string& record)
{
    return Result(Transact([&](SharedDriverState& state) -> long {
               if (!state.driver.loaded) {
                   return -ENODEV;
               }
               // A full queue refuses the new record and keeps the old ones, which also bounds the
               // text rewritten at each change.
               if (state.driver.events.size() >= kMaxQueuedEvents) {
                   return -ENOSPC;
               }
               return CDriverModel::PushEvent(state.driver, record.data(), record.size());
           })) == 0;
}

bool CSharedDriver::SetRelease(const std::string& release)
{
    return Result(Transact([&](SharedDriverState& state) -> long {
               state.release = release;
               return 0;
           })) == 0;
}

// Returns an empty text both when no release is set and when the state could not be read.
std::string CSharedDriver::Release()
{
    SharedDriverState state;
    return Snapshot(state) ? state.release : std::string();
}

}  // namespace quorvane
