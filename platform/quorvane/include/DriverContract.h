#pragma once

#include <cstddef>
#include <cstdint>

// The Quorvane driver's side of the device contract, as the driver itself defines it: the
// module's names and files, the command numbers with their ioctl encoding, and the records it
// reads from and writes to its caller's memory.

namespace quorvane {

constexpr char kModuleName[] = "Quorvane";
constexpr char kDevicePath[] = "/dev/Quorvane";
// The same device as seen from a container through the host's root.
constexpr char kHostRootDevicePath[] = "/proc/1/root/dev/Quorvane";
constexpr char kModulesPath[] = "/proc/modules";
constexpr char kModuleLine[] = "Quorvane 16384 0 - Live 0x0000000000000000";

// Linux ioctl numbers: 2 direction bits, 14 size bits, 8 type bits, 8 number bits.
constexpr unsigned int kNrShift = 0;
constexpr unsigned int kTypeShift = 8;
constexpr unsigned int kSizeShift = 16;
constexpr unsigned int kDirShift = 30;
constexpr unsigned long kNrMask = 0xff;
constexpr unsigned long kTypeMask = 0xff;
constexpr unsigned long kSizeMask = 0x3fff;
constexpr unsigned long kDirMask = 0x3;
constexpr unsigned long kDirReadWrite = 3;
constexpr unsigned long kDeviceType = 'Z';

constexpr unsigned long EncodeCommand(unsigned long nr, unsigned long size)
{
    return (kDirReadWrite << kDirShift) | (size << kSizeShift) | (kDeviceType << kTypeShift) |
           (nr << kNrShift);
}

constexpr unsigned long kValueSize = 4;
constexpr unsigned long kWordSize = 8;

// Filled by the caller for every event fetch.
struct EventFetch {
    uint64_t length;
    uint64_t buffer;
};
static_assert(sizeof(EventFetch) == 16, "the fetch record is two 64-bit words");

// Every event the driver hands out is one record of exactly this size.
constexpr std::size_t kEventRecordSize = 1088;

enum Command : unsigned long {
    CMD_TEST = EncodeCommand(0x6e, kWordSize),
    CMD_VERSION = EncodeCommand(0x65, kValueSize),
    CMD_SET_STATUS = EncodeCommand(0x66, kValueSize),
    CMD_SET_WORKMODE = EncodeCommand(0x67, kValueSize),
    CMD_SAFE_PATH_ADD = EncodeCommand(0x71, kWordSize),
    CMD_SAFE_PATH_REMOVE = EncodeCommand(0x72, kWordSize),
    CMD_SAFE_PATH_FREE_ALL = EncodeCommand(0x73, kValueSize),
    CMD_UNINSTALL_HOOK = EncodeCommand(0x75, kValueSize),
    CMD_EVENT_GET = EncodeCommand(0x76, sizeof(EventFetch)),
};

static_assert(CMD_TEST == 0xc0085a6e);
static_assert(CMD_VERSION == 0xc0045a65);
static_assert(CMD_SET_STATUS == 0xc0045a66);
static_assert(CMD_SET_WORKMODE == 0xc0045a67);
static_assert(CMD_SAFE_PATH_ADD == 0xc0085a71);
static_assert(CMD_SAFE_PATH_REMOVE == 0xc0085a72);
static_assert(CMD_SAFE_PATH_FREE_ALL == 0xc0045a73);
static_assert(CMD_UNINSTALL_HOOK == 0xc0045a75);
static_assert(CMD_EVENT_GET == 0xc0105a76);

// How a command's argument word travels.
enum class ArgumentForm {
    NONE,         // ignored
    VALUE,        // the value itself
    PATH,         // the address of a NUL-terminated path
    EVENT_FETCH,  // the address of an EventFetch
};

}  // namespace quorvane
