#pragma once

// Host-side controls that let tests describe the machine instead of reading it. Product code
// never includes this header.

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "ProcessUtil.h"

namespace zyn {
namespace test {

// Restores every override below to the real machine, and clears what the channel and the
// monitor recorded.
void ResetAll();

// nullptr restores the real /proc reader.
void SetProcessUtil(IProcessUtil* util);
void SetOSInfo(const std::string& name, const std::string& version, bool ok);
void SetOsClock(uint64_t milliseconds);
void SetDiskFreeSpace(uint64_t freeBytes, bool ok);
void SetDiskFull(bool full, bool ok);
// The application directory is the directory part of the path.
void SetApplicationFilePath(const std::string& path);
void SetCgroupPath(const std::string& path, bool ok);
void SetCurrentTime(time_t seconds);
// False makes GetMsgTransmitInstance() return null.
void SetMsgTransmitAvailable(bool available);

// A LOOP call (the 1 ms pacing pause) is recorded with amount 1.
struct SleepCall {
    enum Kind { SECONDS, MILLISECONDS, LOOP };
    Kind kind = SECONDS;
    unsigned long amount = 0;
};

// While one exists, the host's sleeps return at once and are recorded in order.
class CSleepRecorder {
public:
    CSleepRecorder();
    ~CSleepRecorder();

    CSleepRecorder(const CSleepRecorder&) = delete;
    CSleepRecorder& operator=(const CSleepRecorder&) = delete;

    std::vector<SleepCall> Calls() const;
    // Seconds and milliseconds of every recorded sleep, in milliseconds; loop pauses count 0.
    unsigned long long TotalMilliseconds() const;
    std::size_t CountOf(SleepCall::Kind kind, unsigned long amount) const;
    void Clear();

private:
    friend bool RecordSleepIfRecording(SleepCall::Kind kind, unsigned long amount);
    void Add(const SleepCall& call);

    mutable std::mutex m_mutex;
    std::vector<SleepCall> m_calls;
};

// Used by the sleep implementations: true when a recorder took the call.
bool RecordSleepIfRecording(SleepCall::Kind kind, unsigned long amount);

}  // namespace test
}  // namespace zyn
