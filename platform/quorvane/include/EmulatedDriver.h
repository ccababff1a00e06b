#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DriverContract.h"

namespace quorvane {

enum class CallKind { OPEN, CLOSE, IOCTL, INIT_MODULE, DELETE_MODULE };

// One call the driver received, in arrival order.
struct DriverCall {
    CallKind kind = CallKind::OPEN;
    // IOCTL: the command number.
    unsigned long command = 0;
    // IOCTL: the argument word; OPEN and DELETE_MODULE: the flags; CLOSE: the descriptor;
    // INIT_MODULE: the image size.
    unsigned long argument = 0;
    // OPEN: the path; DELETE_MODULE: the name; INIT_MODULE: the parameter text; path commands:
    // the path read from the caller's memory.
    std::string text;
    // EVENT_GET: the fetch record read from the caller's memory.
    EventFetch fetch{};
    // What the call returned, and the errno it failed with (0 on success).
    long result = 0;
    int error = 0;
};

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
    long DoInitModule(const void* image, unsigned long size, const char* parameters);
    long DoDeleteModule(const char* name, unsigned int flags);
    long RunCommand(DriverCall& call, ArgumentForm form);
    long SetStatusValue(int32_t status);
    long AddSafePath(const std::string& path);
    long RemoveSafePath(const std::string& path);
    long FetchEvent(const EventFetch& fetch);

    // Entry point plumbing: picks up outside loads and unloads, applies injected failures,
    // logs the call and sets errno. Bodies return a result >= 0 or a negated errno.
    template <typename Body>
    static long Enter(DriverCall call, Body body);
    template <typename Key>
    static bool TakeFailure(std::map<Key, Failure>& failures, const Key& key, int& error);

    std::string RootPath(const char* systemPath) const;
    std::vector<std::string> ReadModules() const;
    bool WriteModules(const std::vector<std::string>& lines) const;
    // The module's proc/modules line, or "" when it is not listed.
    std::string ListedLine(const std::string& name) const;
    // Picks up loads and unloads done by editing proc/modules.
    void SyncLoadedState();
    void ResetDriverState();

    const std::string m_strRoot;
    CEmulatedDriver* m_pOuter;
    int m_nNullFd;
    bool m_bLoaded = false;
    bool m_bHooksAttached = false;
    int m_nStatus = 0;
    int32_t m_nWorkMode = 0;
    int m_nVersion;
    std::vector<std::string> m_safePaths;
    std::deque<std::string> m_events;
    std::set<int> m_openFds;
    std::string m_strParameters;
    std::string m_strImage;
    std::map<CallKind, Failure> m_callFailures;
    std::map<unsigned long, Failure> m_commandFailures;
    std::vector<DriverCall> m_calls;
};

}  // namespace quorvane
