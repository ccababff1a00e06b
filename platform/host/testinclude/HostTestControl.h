#pragma once

// Host-side controls that let tests describe the machine instead of reading it. Only the tests
// and the host's implementation have this header on their include path.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ProcessUtil.h"

struct HttpRequestInfo;

namespace zyn {
namespace detail {
class CSleepLog;
}  // namespace detail

namespace test {

// Restores every override below to the real machine, and clears what the channel and the
// monitor recorded.
void ResetAll();

// nullptr restores the real /proc reader.
void SetProcessUtil(IProcessUtil* util);
void SetOSInfo(const std::string& name, const std::string& version, bool ok);
void SetOsClock(uint64_t milliseconds);
void SetDiskFreeSpace(uint64_t freeBytes, bool ok);
// The free space of the real file systems again.
void MeasureDiskFreeSpace();
void SetDiskFull(bool full, bool ok);
// The application directory is the directory part of the path.
void SetApplicationFilePath(const std::string& path);
void SetCgroupPath(const std::string& path, bool ok);
void SetCurrentTime(time_t seconds);
// False makes GetMsgTransmitInstance() return null.
void SetMsgTransmitAvailable(bool available);
// Called on a thread that finds a zyn::CMutexUtil held, with the mutex, right before it waits
// for it: how a test sees one thread of the module queue behind another. Set it, and remove it
// (nullptr), while none of the threads it watches runs.
void SetMutexWaitObserver(std::function<void(const void* mutex)> observer);
// Shown every request handed to the HTTP service (download: HttpDownload, else HttpGet),
// before it runs; set and removed like the mutex observer.
void SetHttpRequestObserver(
    std::function<void(const HttpRequestInfo& request, bool download)> observer);

// A LOOP call (the 1 ms pacing pause) is recorded with amount 1; a WAIT call is a stop-aware
// wait (zyn::CStopEvent::WaitFor), its amount in milliseconds.
struct SleepCall {
    enum Kind { SECONDS, MILLISECONDS, LOOP, WAIT };
    Kind kind = SECONDS;
    unsigned long amount = 0;
};

// The calls a recorder keeps in order; later ones are still counted and added to the totals.
constexpr std::size_t kMaxKeptSleepCalls = 4096;
// The distinct kinds and amounts a recorder counts; a spinning loop repeats one, so only a
// loop whose amount changes every round runs past it, and its later amounts are not counted.
constexpr std::size_t kMaxCountedSleepAmounts = 1024;

// While one exists, the sleeps and stop-aware waits of the threads it records return at once
// and are recorded. It records the thread that created it, threads that add themselves, and
// the work those threads hand to the host while it lives: threads started through
// zyn::CThreadUtil, callbacks of timers they start, and the handling of messages they deliver
// to the channel or publish on the hub. Other threads sleep for real.
class CSleepRecorder {
public:
    CSleepRecorder();
    ~CSleepRecorder();

    CSleepRecorder(const CSleepRecorder&) = delete;
    CSleepRecorder& operator=(const CSleepRecorder&) = delete;

    // Records the calling thread too, for as long as the recorder lives.
    void RecordThisThread();
    // Runs `action` on the sleeping thread for each call this recorder takes, before the call
    // returns: what the rest of the world does while the caller sleeps (another process
    // finishing its work, say). The action bounds its own waits; set it before the recorded
    // threads sleep.
    void SetWhileAsleep(std::function<void(const SleepCall&)> action);

    // The first kMaxKeptSleepCalls calls, in order.
    std::vector<SleepCall> Calls() const;
    // Every call recorded, also those no longer kept in order.
    std::size_t CallCount() const;
    // Seconds, milliseconds and waits of every recorded call, in milliseconds; loop pauses
    // count 0.
    unsigned long long TotalMilliseconds() const;
    // Exact for the first kMaxCountedSleepAmounts distinct kinds and amounts.
    std::size_t CountOf(SleepCall::Kind kind, unsigned long amount) const;
    void Clear();

private:
    std::shared_ptr<detail::CSleepLog> m_pLog;
};

// Used by the sleep implementations: true when a recorder of the calling thread took the call.
bool RecordSleepIfRecording(SleepCall::Kind kind, unsigned long amount);

}  // namespace test
}  // namespace zyn
