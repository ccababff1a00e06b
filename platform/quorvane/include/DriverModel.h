#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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

// What a loaded driver holds.
struct DriverState {
    bool loaded = false;
    bool hooksAttached = false;
    int status = 0;
    int32_t workMode = 0;
    int version = 1;
    std::vector<std::string> safePaths;
    std::deque<std::string> events;  // records of kEventRecordSize bytes, oldest first
    std::string parameters;          // of the last successful load
    std::string image;               // of the last successful load
};

// The driver's behaviour over a state, whoever keeps that state: one process (the in-process
// emulator) or every process of a sandbox (the shared driver). Bodies return a result >= 0 or
// a negated errno. The "loaded" state mirrors the "Quorvane" line of the system root's
// proc/modules.
class CDriverModel {
public:
    // Asked between decoding a command and running it: true, with the errno, to fail it.
    using CommandFailure = std::function<bool(unsigned long command, int& error)>;

    // systemRoot: the fixture tree ("" or "/" for the machine's own root).
    explicit CDriverModel(const std::string& systemRoot);

    std::string RootPath(const char* systemPath) const;
    // Picks up loads and unloads done by editing proc/modules.
    void Sync(DriverState& state) const;

    // 0 when `path` is the device and the device exists (the module is loaded).
    long Open(const DriverState& state, const std::string& path) const;
    // A command on an open descriptor: decoded as the kernel would, then run.
    long Command(DriverState& state, DriverCall& call, const CommandFailure& failure) const;
    long InitModule(DriverState& state, const void* image, unsigned long size,
                    const char* parameters) const;
    // deviceOpen: some descriptor of the device is still open.
    long DeleteModule(DriverState& state, const char* name, unsigned int flags,
                      bool deviceOpen) const;
    // Queues one event record; -EINVAL unless it has the record's size.
    static long PushEvent(DriverState& state, const void* record, std::size_t size);

private:
    long Run(DriverState& state, DriverCall& call, ArgumentForm form) const;
    std::vector<std::string> ReadModules() const;
    bool WriteModules(const std::vector<std::string>& lines) const;
    // The module's proc/modules line, or "" when it is not listed.
    std::string ListedLine(const std::string& name) const;

    std::string m_strRoot;
};

}  // namespace quorvane
