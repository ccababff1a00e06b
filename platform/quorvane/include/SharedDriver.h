#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "DriverModel.h"

namespace quorvane {

// A descriptor of the device held by some process of the sandbox.
struct DeviceOpener {
    int pid = 0;
    int fd = -1;
};

// Everything the sandbox's driver holds, as every process of the sandbox sees it.
struct SharedDriverState {
    DriverState driver;
    std::vector<DeviceOpener> openers;
    std::string release;  // what uname reports as the kernel release; "" for the machine's
};

// The emulated driver as a kernel driver is: one state for every process of a sandbox, kept in
// the sandbox's system root ("run/quorvane/") and changed under a lock file, so a program in a
// process of its own (the uninstall program, the tool) sees and changes the same driver. Device
// descriptors are real descriptors of /dev/null, known to the driver by process and number;
// those of processes that have ended no longer count.
class CSharedDriver {
public:
    static constexpr std::size_t kMaxQueuedEvents = 256;

    // systemRoot: the sandbox's system root.
    explicit CSharedDriver(const std::string& systemRoot);

    // Compares without allocating: it runs for every open of every process of the sandbox.
    bool IsDevicePath(const char* path) const noexcept;

    // The kernel calls, with their results: -1 and errno on failure.
    int Open(const std::string& path, int flags);
    int Close(int fd);
    int Ioctl(int fd, unsigned long request, unsigned long argument);
    long InitModule(const void* image, unsigned long size, const char* parameters);
    long DeleteModule(const char* name, unsigned int flags);

    // False (errno set) when the state cannot be read.
    bool Snapshot(SharedDriverState& state);
    // Queues one record; false (errno set) when it is not a record, the driver is not loaded
    // (ENODEV) or the queue is full (ENOSPC).
    bool PushEvent(const std::string& record);
    bool SetRelease(const std::string& release);
    // The release uname reports; "" for the machine's (also when the state cannot be read).
    std::string Release();

    std::string StatePath() const;
    std::string ImagePath() const;

private:
    // Runs `body` on the state under the lock, and writes the state back when it changed.
    // The body's result (>= 0 or a negated errno), or a negated errno of the lock or the state.
    template <typename Body>
    long Transact(Body body);
    static long Result(long result);

    CDriverModel m_model;
    std::string m_strDir;
    std::string m_strDevice;
    std::string m_strHostRootDevice;
};

}  // namespace quorvane
