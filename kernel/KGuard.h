#pragma once

#include <cstdint>
#include <string>

// The user-space layer over the Quorvane driver's character device: one process-wide
// descriptor, opened lazily, and one ioctl command per function. Every command returns a
// negative value on failure: -1 when the device cannot be opened, otherwise the negated errno
// of the failed ioctl (errno itself still holds it); a value >= 0 is the driver's answer.

// The driver's working mode. The module gives the values no meaning of its own: the configured
// integer is passed to the driver unchanged.
enum workmode : int32_t {};

static_assert(sizeof(workmode) == 4, "the driver takes the work mode as a 32-bit value");

// The device path to open, resolved anew for every open (system root included).
std::string get_dev_path_env();

#define KGUARD_EXPORT __attribute__((visibility("default")))

extern "C" {

// Opens the device read-write and stores the descriptor: 0, or -1 with errno from open.
KGUARD_EXPORT int kguard_init();
// Closes the stored descriptor: the result of close, or -1 when none is open.
KGUARD_EXPORT int kguard_exit();

KGUARD_EXPORT int kguard_test(uint64_t value);
KGUARD_EXPORT int kguard_version();
// 1 switches tamper protection on, 0 off.
KGUARD_EXPORT int kguard_set_status(int status);
KGUARD_EXPORT int kguard_set_workmode(workmode mode);
KGUARD_EXPORT int kguard_safe_path_add(const char* path);
KGUARD_EXPORT int kguard_safe_path_remove(const char* path);
KGUARD_EXPORT int kguard_safe_path_free_all();
KGUARD_EXPORT int kguard_uninstall_hook();
// Copies one pending event record (at most `length` bytes) into `buffer`; -2 when none pends.
KGUARD_EXPORT int kguard_event_get(void* buffer, uint64_t length);

}  // extern "C"
