#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DriverModel.h"

namespace quorvane {

// The Quorvane driver modelled in user space. Its "loaded" state is the "Quorvane" line of the
// system root's proc/modules, so another process can load or unload it by editing that file.
// The static entry points have the signatures of the kernel calls and act on the driver
// constructed last (a nested driver hands back to the outer one when it goes); test glue puts
// them into the module's kernel-calls table.
class CEmulatedDriver {
public:
    static constexpr int kEveryTime = -1;

    // systemRoot: the fixture tree ("" or "/" for the machine's own root).
    explicit CEmulatedDriver(const std::string& systemRoot);
    ~CEmulatedDriver();

    CEmulatedDriver(const CEmulatedDriver&) = delete;
    CEmulatedDriver& operator=(const CEmulatedDriver&) = delete;

    static int Open(const char* path, int flags);
    static int Close(int fd);
    static int Ioctl(int fd, unsigned long request, unsigned long argument);
    static long InitModule(const void* image, unsigned long size, const char* parameters);
    static long DeleteModule(const char* name, unsigned int flags);

    // Queues one event record for the next fetch; false unless it has the record's size.
    bool PushEvent(const void* record, std::size_t size);
    // The next `times` calls of the kind (every one with kEveryTime) fail with `error`.
    void FailCall(CallKind kind, int error, int times = kEveryTime);
    // Likewise for one ioctl command.
    void FailCommand(unsigned long command, int error, int times = kEveryTime);
    void ClearFailures();
    void SetVersion(int version);

    bool IsLoaded();
    int Status();
    int32_t WorkMode();
    std::vector<std::string> SafePaths();
    bool HooksAttached();
    std::size_t OpenDescriptors();
    std::size_t PendingEvents();
    // Of the last successful load.
    std::string Parameters();
    std::string Image();

    std::vector<DriverCall> Calls();
    std::vector<DriverCall> Calls(CallKind kind);
    void ClearCalls();

private:
    struct Failure {
        int error = 0;
        int remaining = 0;
    };

    long DoOpen(const DriverCall& call, int flags);
    long DoClose(int fd);
    long DoIoctl(DriverCall& call, int fd);

    // Entry point plumbing: picks up outside loads and unloads, applies injected failures,
    // logs the call and sets errno. Bodies return a result >= 0 or a negated errno.
    template <typename Body>
    static long Enter(DriverCall call, Body body);
    template <typename Key>
    static bool TakeFailure(std::map<Key, Failure>& failures, const Key& key, int& error);

    const CDriverModel m_model;
    CEmulatedDriver* m_pOuter;
    int m_nNullFd;
    DriverState m_state;
    std::set<int> m_openFds;
    std::map<CallKind, Failure> m_callFailures;
    std::map<unsigned long, Failure> m_commandFailures;
    std::vector<DriverCall> m_calls;
};

}  // namespace quorvane
