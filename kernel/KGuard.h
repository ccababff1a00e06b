#pragma once

#include <cstdint>
#include <string>

#include "state/Export.h"

// The user-space layer over the Quorvane driver's character device: one process-wide
// descriptor, opened lazily, and one ioctl command per function. Every command returns a
// negative value on failure: -1 when the device cannot be opened, otherwise the negated errno
// of the failed ioctl (errno itself still holds it); a value >= 0 is the driver's answer.
// Threads share the descriptor without a lock; when several open it at once, one descriptor is
// kept and the others are closed, so the process never holds more than one.

// The driver's working mode. The module gives the values no meaning of its own: the configured
// integer is passed to the driver unchanged.
enum workmode : int32_t {};

static_assert(sizeof(workmode) == 4, "the driver takes the work mode as a 32-bit value");

// The device path to open, resolved anew for every open (system root included).
SG_EXPORT std::string get_dev_path_env();

// The back-end's unload: closes the device and keeps it closed, every command failing as if the
// device could not be opened (-1, errno ENOENT), until EndDeviceUnload; another thread's command
// would otherwise reopen it and make every removal attempt fail. Returns what kguard_exit would.
int BeginDeviceUnload() noexcept;
// Commands may open the device again (after a failed removal, or a later load).
void EndDeviceUnload() noexcept;
// A descriptor of the device is held: a command that failed meanwhile met the driver, not a
// missing device.
bool IsDeviceOpen() noexcept;

extern "C" {

// Opens the device read-write and stores the descriptor, or keeps the one already open: 0, or
// -1 with errno from open.
SG_EXPORT int kguard_init() noexcept;
// Closes the stored descriptor: the result of close, or -1 when none is open.
SG_EXPORT int kguard_exit() noexcept;

SG_EXPORT int kguard_test(uint64_t value) noexcept;
SG_EXPORT int kguard_version() noexcept;
// 1 switches tamper protection on, 0 off.
SG_EXPORT int kguard_set_status(int status) noexcept;
SG_EXPORT int kguard_set_workmode(workmode mode) noexcept;
SG_EXPORT int kguard_safe_path_add(const char* path) noexcept;
SG_EXPORT int kguard_safe_path_remove(const char* path) noexcept;
SG_EXPORT int kguard_safe_path_free_all() noexcept;
SG_EXPORT int kguard_uninstall_hook() noexcept;
// Copies one pending event record into `buffer`, which holds `length` bytes (at least one
// record); -2 when none pends.
SG_EXPORT int kguard_event_get(void* buffer, uint64_t length) noexcept;

}  // extern "C"
