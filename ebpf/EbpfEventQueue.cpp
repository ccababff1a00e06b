/*
 * Turns the signal records of the loader library into kill events and keeps them in a bounded ring
 * until a caller takes them. OnEbpfEvent passes a record through QueueKillEvent and BuildKillEvent
 * to AppendEvent, and GetEvent removes the oldest one. The ring is shared under s_eventQueueMutex,
 * which is taken only for the copy, so the slower link reads in BuildKillEvent do not hold up a
 * reader. When the ring is full, the new record is dropped and the queued ones stay.
 */
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "MutexUtil.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/SystemRoot.h"
#include "TickClock.h"
#include "ebpf/ExePathCache.h"
#include "ebpf/SecGuardEbpfMgr.h"

namespace {

constexpr char kLogSource[] = "SecGuardEbpfMgr";

constexpr char kProcExeFormat[] = "/proc/%u/exe";
// The longest result, for pid 4294967295, is 20 characters and the terminating zero.
constexpr std::size_t kProcExePathSize = 64;
constexpr std::size_t kMaxQueuedEvents = 200;

// A fixed ring of whole records: the library's event path never allocates and never throws.
struct EventQueue {
    std::array<kernel_event_ex, kMaxQueuedEvents> records;
    // Index of the oldest record. The next free place follows from head and count, so an empty
    // ring and a full one stay distinct even though both have it equal to head.
    std::size_t head = 0;
    std::size_t count = 0;
};

EventQueue s_eventQueue;
zyn::CMutexUtil s_eventQueueMutex;
CExePathCache s_exePaths;

// With equal sizes, a path read into an event is not cut further when it is stored in the cache
// and copied out again.
static_assert(sizeof(kernel_event_ex::src_path) == CExePathCache::kPathSize &&
                  sizeof(kernel_event_ex::parent_path) == CExePathCache::kPathSize,
              "the cache keeps whole path fields");

// A new sender costs its two link reads; one seen again, with the same second identifier,
// takes what they gave from the cache.
void ReadSenderExePath(uint32_t pid, uint32_t auxId, uint64_t now, char* buffer, std::size_t size)
{
    if (s_exePaths.Lookup(pid, auxId, now, buffer, size)) {
        return;
    }
    CSecGuardEbpfMgr::ReadProcessExePath(pid, buffer, size);
    // A failed read leaves an empty path, and that is stored too, so an unreadable link is not
    // tried again for this sender while the entry is fresh.
    s_exePaths.Store(pid, auxId, now, buffer);
}

// Returns whether the queue is full: the record was dropped or took the last place.
bool AppendEvent(const kernel_event_ex& event)
{
    std::lock_guard<zyn::CMutexUtil> lock(s_eventQueueMutex);
    if (s_eventQueue.count == kMaxQueuedEvents) {
        return true;
    }
    // Wraps past the end of the array: with head 198 and count 5 the record goes to (198 + 5) %
    // 200 = 3.
    const std::size_t tail = (s_eventQueue.head + s_eventQueue.count) % kMaxQueuedEvents;
    std::memcpy(&s_eventQueue.records[tail], &event, sizeof(event));
    ++s_eventQueue.count;
    // True already for the record that fills the last place, so the caller logs when the 200th
    // record is queued and again for each one dropped after it.
    return s_eventQueue.count == kMaxQueuedEvents;
}

void BuildKillEvent(const ebpf_loader_event& record, kernel_event_ex& event)
{
    // AppendEvent copies the whole record, so fields not set below and any padding must not carry
    // old stack contents.
    std::memset(&event, 0, sizeof(event));
    event.size = KERNEL_EVENT_SIZE;
    event.header_tag = KERNEL_EVENT_HEADER_TAG;
    event.type = EVENT_KILL;
    event.time = 0;
    event.src_aux_id = record.src_aux_id;
    event.src_pid = static_cast<int32_t>(record.src_pid);
    event.parent_aux_id = record.parent_aux_id;
    event.parent_pid = static_cast<int32_t>(record.parent_pid);
    kernel_event_process_target& target = event.target.process;
    target.dst_aux_id = record.dst_aux_id;
    target.dst_pid = static_cast<int32_t>(record.dst_pid);
    target.signal = record.signal;
    static_assert(sizeof(ebpf_loader_event::src_comm) == sizeof(kernel_event_ex::src_comm),
                  "short names are 16 bytes");
    std::memcpy(event.src_comm, record.src_comm, sizeof(event.src_comm));
    std::memcpy(event.parent_comm, record.parent_comm, sizeof(event.parent_comm));
    std::memcpy(target.dst_comm, record.dst_comm, sizeof(target.dst_comm));
    // One reading serves both lookups: if sender and parent are the same process, the second finds
    // the entry the first has just stored, at age 0.
    const uint64_t now = zyn::CGetTickClock::GetOsClock();
    ReadSenderExePath(record.src_pid, record.src_aux_id, now, event.src_path,
                      sizeof(event.src_path));
    ReadSenderExePath(record.parent_pid, record.parent_aux_id, now, event.parent_path,
                      sizeof(event.parent_path));
}

void QueueKillEvent(const ebpf_loader_event* record)
{
    // Other kinds of record are ignored without a log line.
    if (record == nullptr || record->kind != LOADER_EVENT_SIGNAL) {
        return;
    }
    kernel_event_ex event;
    BuildKillEvent(*record, event);
    if (AppendEvent(event)) {
        SG_LOG(SG_LOG_INFO, "max size of report queue");
    }
}

}  // namespace

void CSecGuardEbpfMgr::ReadProcessExePath(uint32_t pid, char* buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    // Set first, because a failed readlink writes nothing and the caller must then see an empty
    // string.
    buffer[0] = '\0';
    char linkPath[kProcExePathSize];
    std::snprintf(linkPath, sizeof(linkPath), kProcExeFormat, pid);
    // readlink adds no terminating zero, so one byte is kept back for it; a longer path is cut
    // without notice, to 255 bytes in a 256-byte field.
    const ssize_t length = readlink(GetSystemRootPath(linkPath).c_str(), buffer, size - 1);
    if (length >= 0) {
        buffer[length] = '\0';
    }
}

// Edge: called by the loader library on a thread of its own, inside C frames; nothing escapes.
int CSecGuardEbpfMgr::OnEbpfEvent(const ebpf_loader_event* record) noexcept
{
    try {
        QueueKillEvent(record);
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_ERROR, "ebpf event dropped: %s", error.what());
    } catch (...) {
        SG_LOG(SG_LOG_ERROR, "ebpf event dropped");
    }
    return 0;
}

// Does not wait: false means a null event or an empty queue, and errorCode is left untouched
// either way.
bool CSecGuardEbpfMgr::GetEvent(kernel_event_ex* event, unsigned int& /*errorCode*/)
{
    if (event == nullptr) {
        return false;
    }
    std::lock_guard<zyn::CMutexUtil> lock(s_eventQueueMutex);
    if (s_eventQueue.count == 0) {
        return false;
    }
    std::memcpy(event, &s_eventQueue.records[s_eventQueue.head], sizeof(*event));
    // The record's bytes stay in the array; moving head and lowering count is what frees the place
    // for AppendEvent.
    s_eventQueue.head = (s_eventQueue.head + 1) % kMaxQueuedEvents;
    --s_eventQueue.count;
    return true;
}
