/*
 * Emulates loading, opening, commanding and unloading the driver on a DriverState the caller
 * passes in; the model itself keeps only the root prefix. A command goes through DecodeCommand,
 * then the caller's failure hook, then Run, which copies what the argument points at into the
 * DriverCall before it touches the state. Loading and unloading also rewrite proc/modules under
 * the root, and Sync brings a state back in line with that file. Nothing here takes a lock or
 * calls Sync itself, so callers serialise access and sync before they rely on the loaded flag.
 */
#include "DriverModel.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "ModuleImage.h"

namespace quorvane {

namespace {

constexpr int kStatusOff = 0;
constexpr int kStatusOn = 1;
// The longest path the driver copies from its caller, terminator included.
constexpr std::size_t kMaxPathLength = 4096;
// DeleteModule refuses flags outside this set with -EINVAL. O_TRUNC and O_EXCL are accepted but do
// not change what it does.
constexpr unsigned int kKnownDeleteFlags = O_NONBLOCK | O_TRUNC | O_EXCL;
constexpr char kFieldSeparator = ' ';
// proc/modules: "name size references dependencies state address".
constexpr std::size_t kNameField = 0;
constexpr std::size_t kStateField = 4;
constexpr char kLiveState[] = "Live";
constexpr unsigned long kLowWordMask = 0xffffffffUL;
constexpr unsigned int kHighWordShift = 32;

// The expected size is taken from the command number itself, and the direction is the same for the
// whole table, so neither needs a field here.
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

unsigned long CommandField(unsigned long request, unsigned int shift, unsigned long mask)
{
    return (request >> shift) & mask;
}

// Decodes type, number, direction and size as the kernel's ioctl dispatch would: a foreign
// type or number is not ours (ENOTTY); our number with another direction or size is EINVAL.
long DecodeCommand(unsigned long request, ArgumentForm& form)
{
    // An ioctl number fills 32 bits, so higher bits make it foreign: 0xc0085a6e sign-extended to
    // 0xffffffffc0085a6e gets -ENOTTY.
    if ((request >> kHighWordShift) != 0 ||
        CommandField(request, kTypeShift, kTypeMask) != kDeviceType) {
        return -ENOTTY;
    }
    const unsigned long nr = CommandField(request, kNrShift, kNrMask);
    for (const CommandShape& shape : kCommands) {
        // The number is matched before direction and size to tell the two errors apart: 0xc0045a71
        // finds number 0x71 but has size 4 instead of 8, giving -EINVAL, while 0xc0085a70 matches
        // no entry and ends in -ENOTTY.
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
    // Going through uint32_t keeps the sign of the low half: 0xffffffff becomes -1, and
    // 0x100000001 becomes 1.
    return static_cast<int32_t>(static_cast<uint32_t>(argument & kLowWordMask));
}

long ReadPath(unsigned long argument, std::string& path)
{
    const char* text = reinterpret_cast<const char*>(argument);
    if (text == nullptr) {
        return -EFAULT;
    }
    // strnlen returns the limit itself when it meets no terminator within 4096 bytes, so the
    // longest path accepted has 4095 characters.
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

// Skips `index` separators, then cuts at the next one. For field 4 of kModuleLine, begin moves 0,
// 9, 15, 17, 19 and the result is "Live". A line with too few fields gives "". For the last field
// find returns npos, and substr stops at the end of the line.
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

// System paths start with a slash, so the root must not end in one: "/tmp/box/" becomes
// "/tmp/box", and "/" becomes "", which leaves the machine's own paths.
std::string NormalisedRoot(std::string root)
{
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    return root;
}

// Leaves the loaded and hooksAttached flags alone; each caller sets both right after.
void ResetDriverState(DriverState& state)
{
    state.status = kStatusOff;
    state.workMode = 0;
    state.safePaths.clear();
}

long SetStatusValue(DriverState& state, int32_t status)
{
    if (status != kStatusOff && status != kStatusOn) {
        return -EINVAL;
    }
    state.status = status;
    return 0;
}

long AddSafePath(DriverState& state, const std::string& path)
{
    // Adding a known path succeeds without a second entry, so one removal is enough. Paths are
    // compared as plain text, which makes "/a" and "/a/" two entries.
    for (const std::string& known : state.safePaths) {
        if (known == path) {
            return 0;
        }
    }
    state.safePaths.push_back(path);
    return 0;
}

long RemoveSafePath(DriverState& state, const std::string& path)
{
    for (auto it = state.safePaths.begin(); it != state.safePaths.end(); ++it) {
        if (*it == path) {
            state.safePaths.erase(it);
            return 0;
        }
    }
    return -ENOENT;
}

// The driver copies one record into any buffer that holds at least one.
long FetchEvent(DriverState& state, const EventFetch& fetch)
{
    // The record is checked before the queue, so a short length or null buffer is reported even
    // when no event waits. A longer buffer still receives a single record of kEventRecordSize
    // bytes.
    if (fetch.length < kEventRecordSize) {
        return -EINVAL;
    }
    void* buffer = reinterpret_cast<void*>(fetch.buffer);
    if (buffer == nullptr) {
        return -EFAULT;
    }
    if (state.events.empty()) {
        return -ENOENT;
    }
    // The copy relies on the record size that PushEvent enforces. The event leaves the queue only
    // after it is copied, so a refused fetch loses nothing.
    std::memcpy(buffer, state.events.front().data(), kEventRecordSize);
    state.events.pop_front();
    return 0;
}

}  // namespace

CDriverModel::CDriverModel(const std::string& systemRoot) : m_strRoot(NormalisedRoot(systemRoot)) {}

std::string CDriverModel::RootPath(const char* systemPath) const
{
    return m_strRoot + systemPath;
}

long CDriverModel::Open(const DriverState& state, const std::string& path) const
{
    // The path must carry the root prefix: under "/tmp/box" the device is "/tmp/box/dev/Quorvane".
    if (path != RootPath(kDevicePath) && path != RootPath(kHostRootDevicePath)) {
        return -ENOENT;
    }
    // The device node exists only while the module is loaded.
    return state.loaded ? 0 : -ENOENT;
}

long CDriverModel::Command(DriverState& state, DriverCall& call,
                           const CommandFailure& failure) const
{
    if (!state.loaded) {
        return -ENODEV;
    }
    ArgumentForm form = ArgumentForm::NONE;
    const long decoded = DecodeCommand(call.command, form);
    if (decoded < 0) {
        return decoded;
    }
    int injected = 0;
    // The hook supplies a positive errno, negated here. It runs after decoding, so a malformed
    // command keeps its own error, and a failed one never reaches the state.
    if (failure && failure(call.command, injected)) {
        return -injected;
    }
    return Run(state, call, form);
}

long CDriverModel::Run(DriverState& state, DriverCall& call, ArgumentForm form) const
{
    // Arguments are read before the switch, so an unreadable one changes no state, and the call
    // keeps its path or fetch record even if the command then fails.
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
            // The version travels as the call's result, so it must not be negative, or it would
            // read as an errno.
            return state.version;
        case CMD_SET_STATUS:
            return SetStatusValue(state, ValueOf(call.argument));
        case CMD_SET_WORKMODE:
            state.workMode = ValueOf(call.argument);
            return 0;
        case CMD_SAFE_PATH_ADD:
            return AddSafePath(state, call.text);
        case CMD_SAFE_PATH_REMOVE:
            return RemoveSafePath(state, call.text);
        case CMD_SAFE_PATH_FREE_ALL:
            state.safePaths.clear();
            return 0;
        case CMD_UNINSTALL_HOOK:
            state.hooksAttached = false;
            return 0;
        case CMD_EVENT_GET:
            return FetchEvent(state, call.fetch);
        // Decoding admits just the numbers in kCommands, and each has a case above; this catches a
        // table entry added without one.
        default:
            return -ENOTTY;
    }
}

long CDriverModel::InitModule(DriverState& state, const void* image, unsigned long size,
                              const char* parameters) const
{
    if (image == nullptr || parameters == nullptr) {
        return -EFAULT;
    }
    // The kernel checks the ELF header before anything else, so a corrupt image never loads.
    if (!IsModuleImage(image, size)) {
        return -ENOEXEC;
    }
    if (state.loaded) {
        return -EEXIST;
    }
    std::vector<std::string> lines = ReadModules();
    lines.push_back(kModuleLine);
    // The list is written before the state changes, so a failed write returns -EIO with the state
    // still unloaded.
    if (!WriteModules(lines)) {
        return -EIO;
    }
    ResetDriverState(state);
    state.loaded = true;
    state.hooksAttached = true;
    // The size is passed explicitly because an image may contain zero bytes.
    state.image.assign(static_cast<const char*>(image), size);
    state.parameters = parameters;
    return 0;
}

long CDriverModel::DeleteModule(DriverState& state, const char* name, unsigned int flags,
                                bool deviceOpen) const
{
    if (name == nullptr) {
        return -EFAULT;
    }
    // The emulator never waits for users to go away, so it insists on O_NONBLOCK.
    if ((flags & O_NONBLOCK) == 0 || (flags & ~kKnownDeleteFlags) != 0) {
        return -EINVAL;
    }
    // The lookup uses the list, not the state, so other modules listed there can be removed too;
    // the driver's state changes only for its own name.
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
    // Unloading the driver therefore takes CMD_UNINSTALL_HOOK and the closing of its descriptors
    // first.
    if (isDriver && (state.hooksAttached || deviceOpen)) {
        return -EWOULDBLOCK;
    }
    std::vector<std::string> kept;
    for (const std::string& listed : ReadModules()) {
        // The whole name field is compared, so removing "Quorvane" keeps a line for "Quorvane2".
        if (FieldOf(listed, kNameField) != name) {
            kept.push_back(listed);
        }
    }
    if (!WriteModules(kept)) {
        return -EIO;
    }
    if (isDriver) {
        ResetDriverState(state);
        state.loaded = false;
        state.hooksAttached = false;
    }
    return 0;
}

long CDriverModel::PushEvent(DriverState& state, const void* record, std::size_t size)
{
    if (record == nullptr || size != kEventRecordSize) {
        return -EINVAL;
    }
    state.events.emplace_back(static_cast<const char*>(record), size);
    return 0;
}

std::vector<std::string> CDriverModel::ReadModules() const
{
    std::vector<std::string> lines;
    // A file that cannot be opened yields an empty list, which counts as no module loaded.
    std::ifstream in(RootPath(kModulesPath));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool CDriverModel::WriteModules(const std::vector<std::string>& lines) const
{
    const std::filesystem::path path(RootPath(kModulesPath));
    std::error_code error;
    // The error is ignored here because a missing directory makes the open below fail, and good()
    // then reports it.
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::trunc);
    for (const std::string& line : lines) {
        out << line << '\n';
    }
    // Flushing first lets the check below see write errors that buffering would still hide.
    out.flush();
    return out.good();
}

std::string CDriverModel::ListedLine(const std::string& name) const
{
    for (const std::string& line : ReadModules()) {
        if (FieldOf(line, kNameField) == name) {
            return line;
        }
    }
    return std::string();
}

void CDriverModel::Sync(DriverState& state) const
{
    const bool listed = !ListedLine(kModuleName).empty();
    // Without this return each Sync would wipe the status, work mode and safe paths of a driver
    // that is still loaded.
    if (listed == state.loaded) {
        return;
    }
    // A load by someone else starts a fresh driver with its hooks attached; an unload by
    // someone else drops everything the driver held.
    ResetDriverState(state);
    state.loaded = listed;
    state.hooksAttached = listed;
}

}  // namespace quorvane
