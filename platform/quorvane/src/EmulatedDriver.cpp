/*
 * Answers open, close, ioctl and the module system calls inside the process, from a model of the
 * driver and its state. The entry points share one path through Enter, which locks the
 * process-wide mutex, picks the active driver, syncs its state, applies an injected failure or
 * runs the call's body, and logs the outcome. Setters and getters work on their own object under
 * the same mutex. That mutex is not recursive, so code running under Enter must not call back into
 * an entry point, setter or getter.
 */
#include "EmulatedDriver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane {

namespace {

constexpr char kNullDevice[] = "/dev/null";
constexpr long kCallFailed = -1;

// Guards the active driver and every driver's state: the entry points may run on any thread.
std::mutex s_mutex;
CEmulatedDriver* s_pActive = nullptr;

}  // namespace

// Becomes the active driver and remembers the one it displaces, so instances nest: with A built
// before B, calls reach B until B is destroyed, then A again.
CEmulatedDriver::CEmulatedDriver(const std::string& systemRoot)
    : m_model(systemRoot), m_pOuter(nullptr), m_nNullFd(::open(kNullDevice, O_RDWR | O_CLOEXEC))
{
    std::lock_guard<std::mutex> lock(s_mutex);
    m_pOuter = s_pActive;
    s_pActive = this;
}

// Nested drivers must go in the reverse order of construction, because an inner one keeps a bare
// pointer to its outer one. Descriptors the caller left open are closed here, so none outlives the
// driver that handed it out.
CEmulatedDriver::~CEmulatedDriver()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_pActive == this) {
        s_pActive = m_pOuter;
    }
    for (int fd : m_openFds) {
        ::close(fd);
    }
    if (m_nNullFd >= 0) {
        ::close(m_nNullFd);
    }
}

// The body returns a result or a negative errno. An injected failure takes the body's place: with
// CLOSE set to fail with error 5, the result is -5, the log and the caller get -1 with errno 5,
// and the descriptor stays open.
template <typename Body>
long CEmulatedDriver::Enter(DriverCall call, Body body)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_pActive == nullptr) {
        errno = ENOSYS;
        return kCallFailed;
    }
    CEmulatedDriver& driver = *s_pActive;
    driver.m_model.Sync(driver.m_state);
    int injected = 0;
    const long result =
        TakeFailure(driver.m_callFailures, call.kind, injected) ? -injected : body(driver, call);
    call.result = result < 0 ? kCallFailed : result;
    // A success sets errno to 0, where a C library call would normally leave the old value alone.
    call.error = result < 0 ? static_cast<int>(-result) : 0;
    driver.m_calls.push_back(call);
    // Last, so nothing after it can change what the caller reads.
    errno = call.error;
    return call.result;
}

// Uses up one occurrence of the failure set for the key. With a count of 2, the first call leaves
// 1, the second reaches 0 and drops the entry, and the third finds nothing. kEveryTime is never
// counted down.
template <typename Key>
bool CEmulatedDriver::TakeFailure(std::map<Key, Failure>& failures, const Key& key, int& error)
{
    const auto found = failures.find(key);
    if (found == failures.end()) {
        return false;
    }
    error = found->second.error;
    if (found->second.remaining != kEveryTime && --found->second.remaining == 0) {
        failures.erase(found);
    }
    return true;
}

int CEmulatedDriver::Open(const char* path, int flags)
{
    DriverCall call;
    call.kind = CallKind::OPEN;
    call.argument = static_cast<unsigned int>(flags);
    // DoOpen works from this copy, so a null path reaches the model as an empty string.
    call.text = path != nullptr ? path : "";
    return static_cast<int>(Enter(call, [flags](CEmulatedDriver& driver, DriverCall& entry) {
        return driver.DoOpen(entry, flags);
    }));
}

int CEmulatedDriver::Close(int fd)
{
    DriverCall call;
    call.kind = CallKind::CLOSE;
    call.argument = static_cast<unsigned int>(fd);
    return static_cast<int>(
        Enter(call, [fd](CEmulatedDriver& driver, DriverCall&) { return driver.DoClose(fd); }));
}

int CEmulatedDriver::Ioctl(int fd, unsigned long request, unsigned long argument)
{
    DriverCall call;
    call.kind = CallKind::IOCTL;
    call.command = request;
    call.argument = argument;
    return static_cast<int>(Enter(call, [fd](CEmulatedDriver& driver, DriverCall& entry) {
        return driver.DoIoctl(entry, fd);
    }));
}

long CEmulatedDriver::InitModule(const void* image, unsigned long size, const char* parameters)
{
    DriverCall call;
    call.kind = CallKind::INIT_MODULE;
    call.argument = size;
    call.text = parameters != nullptr ? parameters : "";
    return Enter(call, [=](CEmulatedDriver& driver, DriverCall&) {
        return driver.m_model.InitModule(driver.m_state, image, size, parameters);
    });
}

long CEmulatedDriver::DeleteModule(const char* name, unsigned int flags)
{
    DriverCall call;
    call.kind = CallKind::DELETE_MODULE;
    call.argument = flags;
    call.text = name != nullptr ? name : "";
    return Enter(call, [=](CEmulatedDriver& driver, DriverCall&) {
        return driver.m_model.DeleteModule(driver.m_state, name, flags, !driver.m_openFds.empty());
    });
}

long CEmulatedDriver::DoOpen(const DriverCall& call, int flags)
{
    const long allowed = m_model.Open(m_state, call.text);
    if (allowed < 0) {
        return allowed;
    }
    // Duplicating the null device gives the caller a real descriptor number that the kernel keeps
    // reserved until it is closed. A duplicate does not inherit close-on-exec, hence the two
    // commands. If the null device could not be opened, this fails with EBADF.
    const int fd = ::fcntl(m_nNullFd, (flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (fd < 0) {
        return -errno;
    }
    m_openFds.insert(fd);
    return fd;
}

long CEmulatedDriver::DoClose(int fd)
{
    // Erasing first makes a second close of the same number fail with EBADF instead of closing an
    // unrelated descriptor that has reused it.
    if (m_openFds.erase(fd) == 0) {
        return -EBADF;
    }
    ::close(fd);
    return 0;
}

long CEmulatedDriver::DoIoctl(DriverCall& call, int fd)
{
    if (m_openFds.count(fd) == 0) {
        return -EBADF;
    }
    // The model decides when to ask for an injected failure, so a call refused before that does
    // not use one up.
    return m_model.Command(m_state, call, [this](unsigned long command, int& error) {
        return TakeFailure(m_commandFailures, command, error);
    });
}

bool CEmulatedDriver::PushEvent(const void* record, std::size_t size)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    // Does not pass through Enter, so a push is neither logged nor subject to injected failures.
    return CDriverModel::PushEvent(m_state, record, size) == 0;
}

void CEmulatedDriver::FailCall(CallKind kind, int error, int times)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    // Replaces an earlier setting for the same kind, including what was left of its count.
    m_callFailures[kind] = Failure{error, times};
}

void CEmulatedDriver::FailCommand(unsigned long command, int error, int times)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    m_commandFailures[command] = Failure{error, times};
}

void CEmulatedDriver::ClearFailures()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    m_callFailures.clear();
    m_commandFailures.clear();
}

void CEmulatedDriver::SetVersion(int version)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    m_state.version = version;
}

bool CEmulatedDriver::IsLoaded()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    // Syncing first lets the getter report current state even when no call has come in since the
    // last change.
    m_model.Sync(m_state);
    return m_state.loaded;
}

int CEmulatedDriver::Status()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    m_model.Sync(m_state);
    return m_state.status;
}

int32_t CEmulatedDriver::WorkMode()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    m_model.Sync(m_state);
    return m_state.workMode;
}

std::vector<std::string> CEmulatedDriver::SafePaths()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    m_model.Sync(m_state);
    return m_state.safePaths;
}

bool CEmulatedDriver::HooksAttached()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    m_model.Sync(m_state);
    return m_state.hooksAttached;
}

std::size_t CEmulatedDriver::OpenDescriptors()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return m_openFds.size();
}

std::size_t CEmulatedDriver::PendingEvents()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return m_state.events.size();
}

std::string CEmulatedDriver::Parameters()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return m_state.parameters;
}

std::string CEmulatedDriver::Image()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return m_state.image;
}

// Oldest first, with failed and injected results included. Calls made while no driver was active
// are in no log.
std::vector<DriverCall> CEmulatedDriver::Calls()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return m_calls;
}

std::vector<DriverCall> CEmulatedDriver::Calls(CallKind kind)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    std::vector<DriverCall> selected;
    for (const DriverCall& call : m_calls) {
        if (call.kind == kind) {
            selected.push_back(call);
        }
    }
    return selected;
}

void CEmulatedDriver::ClearCalls()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    m_calls.clear();
}

}  // namespace quorvane
