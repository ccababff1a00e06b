#include "EmulatedDriver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "ModuleImage.h"

namespace quorvane {

namespace {

constexpr char kNullDevice[] = "/dev/null";
constexpr int kDefaultVersion = 1;
constexpr int kStatusOff = 0;
constexpr int kStatusOn = 1;
// The longest path the driver copies from its caller, terminator included.
constexpr std::size_t kMaxPathLength = 4096;
constexpr unsigned int kKnownDeleteFlags = O_NONBLOCK | O_TRUNC | O_EXCL;
constexpr char kFieldSeparator = ' ';
// proc/modules: "name size references dependencies state address".
constexpr std::size_t kNameField = 0;
constexpr std::size_t kStateField = 4;
constexpr char kLiveState[] = "Live";
constexpr unsigned long kLowWordMask = 0xffffffffUL;
constexpr unsigned int kHighWordShift = 32;
constexpr long kCallFailed = -1;

struct CommandShape {
    unsigned long command;
    ArgumentForm form;
};

constexpr CommandShape kCommands[] = {
    {CMD_TEST, ArgumentForm::VALUE},
    {CMD_VERSION, ArgumentForm::NONE},
    {CMD_SET_STATUS, ArgumentForm::VALUE},
    {CMD_SET_WORKMODE, ArgumentForm::VALUE},
    {CMD_SAFE_PATH_ADD, ArgumentForm::PATH},
    {CMD_SAFE_PATH_REMOVE, ArgumentForm::PATH},
    {CMD_SAFE_PATH_FREE_ALL, ArgumentForm::NONE},
    {CMD_UNINSTALL_HOOK, ArgumentForm::NONE},
    {CMD_EVENT_GET, ArgumentForm::EVENT_FETCH},
};

// Guards the active driver and every driver's state: the entry points may run on any thread.
std::mutex s_mutex;
CEmulatedDriver* s_pActive = nullptr;

unsigned long CommandField(unsigned long request, unsigned int shift, unsigned long mask)
{
    return (request >> shift) & mask;
}

// Decodes type, number, direction and size as the kernel's ioctl dispatch would: a foreign
// type or number is not ours (ENOTTY); our number with another direction or size is EINVAL.
long DecodeCommand(unsigned long request, ArgumentForm& form)
{
    if ((request >> kHighWordShift) != 0 ||
        CommandField(request, kTypeShift, kTypeMask) != kDeviceType) {
        return -ENOTTY;
    }
    const unsigned long nr = CommandField(request, kNrShift, kNrMask);
    for (const CommandShape& shape : kCommands) {
        if (CommandField(shape.command, kNrShift, kNrMask) != nr) {
            continue;
        }
        if (CommandField(request, kDirShift, kDirMask) != kDirReadWrite ||
            CommandField(request, kSizeShift, kSizeMask) !=
                CommandField(shape.command, kSizeShift, kSizeMask)) {
            return -EINVAL;
        }
        form = shape.form;
        return 0;
    }
    return -ENOTTY;
}

// A 32-bit value travels in the low half of the argument word.
int32_t ValueOf(unsigned long argument)
{
    return static_cast<int32_t>(static_cast<uint32_t>(argument & kLowWordMask));
}

long ReadPath(unsigned long argument, std::string& path)
{
    const char* text = reinterpret_cast<const char*>(argument);
    if (text == nullptr) {
        return -EFAULT;
    }
    const std::size_t length = strnlen(text, kMaxPathLength);
    if (length == kMaxPathLength) {
        return -ENAMETOOLONG;
    }
    if (length == 0) {
        return -EINVAL;
    }
    path.assign(text, length);
    return 0;
}

long ReadFetch(unsigned long argument, EventFetch& fetch)
{
    const void* record = reinterpret_cast<const void*>(argument);
    if (record == nullptr) {
        return -EFAULT;
    }
    std::memcpy(&fetch, record, sizeof fetch);
    return 0;
}

std::string FieldOf(const std::string& line, std::size_t index)
{
    std::size_t begin = 0;
    for (std::size_t field = 0; field < index; ++field) {
        const std::size_t separator = line.find(kFieldSeparator, begin);
        if (separator == std::string::npos) {
            return std::string();
        }
        begin = separator + 1;
    }
    return line.substr(begin, line.find(kFieldSeparator, begin) - begin);
}

std::string NormalisedRoot(std::string root)
{
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    return root;
}

}  // namespace

CEmulatedDriver::CEmulatedDriver(const std::string& systemRoot)
    : m_strRoot(NormalisedRoot(systemRoot)),
      m_pOuter(nullptr),
      m_nNullFd(::open(kNullDevice, O_RDWR | O_CLOEXEC)),
      m_nVersion(kDefaultVersion)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    m_pOuter = s_pActive;
    s_pActive = this;
}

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

template <typename Body>
long CEmulatedDriver::Enter(DriverCall call, Body body)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_pActive == nullptr) {
        errno = ENOSYS;
        return kCallFailed;
    }
    CEmulatedDriver& driver = *s_pActive;
    driver.SyncLoadedState();
    int injected = 0;
    const long result = TakeFailure(driver.m_callFailures, call.kind, injected)
                            ? -injected
                            : body(driver, call);
    call.result = result < 0 ? kCallFailed : result;
    call.error = result < 0 ? static_cast<int>(-result) : 0;
    driver.m_calls.push_back(call);
    // Last, so nothing after it can change what the caller reads.
    errno = call.error;
    return call.result;
}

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
    return static_cast<int>(Enter(call, [fd](CEmulatedDriver& driver, DriverCall&) {
        return driver.DoClose(fd);
    }));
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
        return driver.DoInitModule(image, size, parameters);
    });
}

long CEmulatedDriver::DeleteModule(const char* name, unsigned int flags)
{
    DriverCall call;
    call.kind = CallKind::DELETE_MODULE;
    call.argument = flags;
    call.text = name != nullptr ? name : "";
    return Enter(call, [=](CEmulatedDriver& driver, DriverCall&) {
        return driver.DoDeleteModule(name, flags);
    });
}

long CEmulatedDriver::DoOpen(const DriverCall& call, int flags)
{
    if (call.text != RootPath(kDevicePath) && call.text != RootPath(kHostRootDevicePath)) {
        return -ENOENT;
    }
    // The device node exists only while the module is loaded.
    if (!m_bLoaded) {
        return -ENOENT;
    }
    const int fd = ::fcntl(m_nNullFd, (flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (fd < 0) {
        return -errno;
    }
    m_openFds.insert(fd);
    return fd;
}

long CEmulatedDriver::DoClose(int fd)
{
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
    if (!m_bLoaded) {
        return -ENODEV;
    }
    ArgumentForm form = ArgumentForm::NONE;
    const long decoded = DecodeCommand(call.command, form);
    if (decoded < 0) {
        return decoded;
    }
    int injected = 0;
    if (TakeFailure(m_commandFailures, call.command, injected)) {
        return -injected;
    }
    return RunCommand(call, form);
}

long CEmulatedDriver::RunCommand(DriverCall& call, ArgumentForm form)
{
    long read = 0;
    if (form == ArgumentForm::PATH) {
        read = ReadPath(call.argument, call.text);
    } else if (form == ArgumentForm::EVENT_FETCH) {
        read = ReadFetch(call.argument, call.fetch);
    }
    if (read < 0) {
        return read;
    }
    switch (call.command) {
        case CMD_TEST:
            return 0;
        case CMD_VERSION:
            return m_nVersion;
        case CMD_SET_STATUS:
            return SetStatusValue(ValueOf(call.argument));
        case CMD_SET_WORKMODE:
            m_nWorkMode = ValueOf(call.argument);
            return 0;
        case CMD_SAFE_PATH_ADD:
            return AddSafePath(call.text);
        case CMD_SAFE_PATH_REMOVE:
            return RemoveSafePath(call.text);
        case CMD_SAFE_PATH_FREE_ALL:
            m_safePaths.clear();
            return 0;
        case CMD_UNINSTALL_HOOK:
            m_bHooksAttached = false;
            return 0;
        case CMD_EVENT_GET:
            return FetchEvent(call.fetch);
        default:
            return -ENOTTY;
    }
}

long CEmulatedDriver::SetStatusValue(int32_t status)
{
    if (status != kStatusOff && status != kStatusOn) {
        return -EINVAL;
    }
    m_nStatus = status;
    return 0;
}

long CEmulatedDriver::AddSafePath(const std::string& path)
{
    for (const std::string& known : m_safePaths) {
        if (known == path) {
            return 0;
        }
    }
    m_safePaths.push_back(path);
    return 0;
}

long CEmulatedDriver::RemoveSafePath(const std::string& path)
{
    for (auto it = m_safePaths.begin(); it != m_safePaths.end(); ++it) {
        if (*it == path) {
            m_safePaths.erase(it);
            return 0;
        }
    }
    return -ENOENT;
}

// The driver copies one record into any buffer that holds at least one.
long CEmulatedDriver::FetchEvent(const EventFetch& fetch)
{
    if (fetch.length < kEventRecordSize) {
        return -EINVAL;
    }
    void* buffer = reinterpret_cast<void*>(fetch.buffer);
    if (buffer == nullptr) {
        return -EFAULT;
    }
    if (m_events.empty()) {
        return -ENOENT;
    }
    std::memcpy(buffer, m_events.front().data(), kEventRecordSize);
    m_events.pop_front();
    return 0;
}

long CEmulatedDriver::DoInitModule(const void* image, unsigned long size, const char* parameters)
{
    if (image == nullptr || parameters == nullptr) {
        return -EFAULT;
    }
    // The kernel checks the ELF header before anything else, so a corrupt image never loads.
    if (!IsModuleImage(image, size)) {
        return -ENOEXEC;
    }
    if (m_bLoaded) {
        return -EEXIST;
    }
    std::vector<std::string> lines = ReadModules();
    lines.push_back(kModuleLine);
    if (!WriteModules(lines)) {
        return -EIO;
    }
    ResetDriverState();
    m_bLoaded = true;
    m_bHooksAttached = true;
    m_strImage.assign(static_cast<const char*>(image), size);
    m_strParameters = parameters;
    return 0;
}

long CEmulatedDriver::DoDeleteModule(const char* name, unsigned int flags)
{
    if (name == nullptr) {
        return -EFAULT;
    }
    // The emulator never waits for users to go away, so it insists on O_NONBLOCK.
    if ((flags & O_NONBLOCK) == 0 || (flags & ~kKnownDeleteFlags) != 0) {
        return -EINVAL;
    }
    const std::string line = ListedLine(name);
    if (line.empty()) {
        return -ENOENT;
    }
    // As the kernel answers: EBUSY for a module that is loading or going away, EWOULDBLOCK for
    // one still in use (the hooks hold it, or the device is open).
    if (FieldOf(line, kStateField) != kLiveState) {
        return -EBUSY;
    }
    const bool isDriver = std::strcmp(name, kModuleName) == 0;
    if (isDriver && (m_bHooksAttached || !m_openFds.empty())) {
        return -EWOULDBLOCK;
    }
    std::vector<std::string> kept;
    for (const std::string& listed : ReadModules()) {
        if (FieldOf(listed, kNameField) != name) {
            kept.push_back(listed);
        }
    }
    if (!WriteModules(kept)) {
        return -EIO;
    }
    if (isDriver) {
        ResetDriverState();
        m_bLoaded = false;
        m_bHooksAttached = false;
    }
    return 0;
}

std::string CEmulatedDriver::RootPath(const char* systemPath) const
{
    return m_strRoot + systemPath;
}

std::vector<std::string> CEmulatedDriver::ReadModules() const
{
    std::vector<std::string> lines;
    std::ifstream in(RootPath(kModulesPath));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool CEmulatedDriver::WriteModules(const std::vector<std::string>& lines) const
{
    const std::filesystem::path path(RootPath(kModulesPath));
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::trunc);
    for (const std::string& line : lines) {
        out << line << '\n';
    }
    out.flush();
    return out.good();
}

std::string CEmulatedDriver::ListedLine(const std::string& name) const
{
    for (const std::string& line : ReadModules()) {
        if (FieldOf(line, kNameField) == name) {
            return line;
        }
    }
    return std::string();
}

void CEmulatedDriver::SyncLoadedState()
{
    const bool listed = !ListedLine(kModuleName).empty();
    if (listed == m_bLoaded) {
        return;
    }
    // A load by someone else starts a fresh driver with its hooks attached; an unload by
    // someone else drops everything the driver held.
    ResetDriverState();
    m_bLoaded = listed;
    m_bHooksAttached = listed;
}

void CEmulatedDriver::ResetDriverState()
{
    m_nStatus = kStatusOff;
    m_nWorkMode = 0;
    m_safePaths.clear();
}

bool CEmulatedDriver::PushEvent(const void* record, std::size_t size)
{
    if (record == nullptr || size != kEventRecordSize) {
        return false;
    }
    std::lock_guard<std::mutex> lock(s_mutex);
    m_events.emplace_back(static_cast<const char*>(record), size);
    return true;
}

void CEmulatedDriver::FailCall(CallKind kind, int error, int times)
{
    std::lock_guard<std::mutex> lock(s_mutex);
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
    m_nVersion = version;
}

bool CEmulatedDriver::IsLoaded()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    SyncLoadedState();
    return m_bLoaded;
}

int CEmulatedDriver::Status()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    SyncLoadedState();
    return m_nStatus;
}

int32_t CEmulatedDriver::WorkMode()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    SyncLoadedState();
    return m_nWorkMode;
}

std::vector<std::string> CEmulatedDriver::SafePaths()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    SyncLoadedState();
    return m_safePaths;
}

bool CEmulatedDriver::HooksAttached()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    SyncLoadedState();
    return m_bHooksAttached;
}

std::size_t CEmulatedDriver::OpenDescriptors()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return m_openFds.size();
}

std::size_t CEmulatedDriver::PendingEvents()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return m_events.size();
}

std::string CEmulatedDriver::Parameters()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return m_strParameters;
}

std::string CEmulatedDriver::Image()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return m_strImage;
}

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
