#include "EbpfEventReader.h"

#include <bpf/libbpf.h>
#include <linux/types.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "BpfObjectInfo.h"
#include "EbpfProgram.h"
#include "LoaderLog.h"
#include "QuorvaneEbpfMaps.h"

namespace {

constexpr char kLogSource[] = "EbpfEventReader";

// About 20 ms of the module's work per pass, far inside the 200 ms a stop may take.
constexpr std::size_t kRecordsPerPass = 4096;
// What the sample callback answers to end a full pass; libbpf keeps the record consumed.
constexpr int kPassFull = -EAGAIN;
constexpr int kMaxReadyEvents = 2;
constexpr std::chrono::milliseconds kDropLogInterval(1000);
// Twice a second, so a change is undone within a second even after a long pass.
constexpr std::chrono::milliseconds kMapCheckInterval(500);

void ConvertRecord(const quorvane_signal_record& record, ebpf_loader_event& event)
{
    std::memset(&event, 0, sizeof(event));
    event.kind = LOADER_EVENT_SIGNAL;
    event.signal = record.signal;
    event.src_pid = record.src_pid;
    event.src_aux_id = record.src_start;
    event.parent_pid = record.parent_pid;
    event.parent_aux_id = record.parent_start;
    event.dst_pid = record.dst_pid;
    event.dst_aux_id = record.dst_start;
    static_assert(sizeof(event.src_comm) == sizeof(record.src_comm), "short names are 16 bytes");
    std::memcpy(event.src_comm, record.src_comm, sizeof(event.src_comm));
    std::memcpy(event.parent_comm, record.parent_comm, sizeof(event.parent_comm));
    std::memcpy(event.dst_comm, record.dst_comm, sizeof(event.dst_comm));
}

std::string JoinPrograms(const std::vector<std::string>& programs)
{
    std::string text;
    for (const std::string& program : programs) {
        text += (text.empty() ? "" : ", ") + program;
    }
    return text.empty() ? "none" : text;
}

int MillisecondsLeft(std::chrono::steady_clock::time_point since,
                     std::chrono::milliseconds interval)
{
    const auto left = interval - (std::chrono::steady_clock::now() - since);
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    return milliseconds > 0 ? static_cast<int>(milliseconds) : 0;
}

int AddToEpoll(int epollFd, int fd)
{
    epoll_event event;
    std::memset(&event, 0, sizeof(event));
    event.events = EPOLLIN;
    event.data.fd = fd;
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : -errno;
}

}  // namespace

CEbpfEventReader::CEbpfEventReader(CEbpfProgram& program, int stopFd, RunFigures& figures,
                                   const std::atomic<ebpf_loader_event_callback>& callback)
    : m_program(program),
      m_nStopFd(stopFd),
      m_figures(figures),
      m_callback(callback),
      m_pRing(nullptr),
      m_nPassRecords(0),
      m_nLoggedDrops(0),
      m_lastDropLog(std::chrono::steady_clock::now() - kDropLogInterval),
      m_lastMapCheck(std::chrono::steady_clock::now())
{
}

CEbpfEventReader::~CEbpfEventReader()
{
    ring_buffer__free(m_pRing);
}

// The ring buffer's own epoll descriptor waits inside ours, beside the stop descriptor.
int CEbpfEventReader::Open()
{
    m_pRing = ring_buffer__new(m_program.EventsFd(), &CEbpfEventReader::OnSample, this, nullptr);
    if (m_pRing == nullptr) {
        return -errno;
    }
    m_epoll.Reset(epoll_create1(EPOLL_CLOEXEC));
    if (!m_epoll.Valid()) {
        return -errno;
    }
    const int error = AddToEpoll(m_epoll.Get(), ring_buffer__epoll_fd(m_pRing));
    return error != 0 ? error : AddToEpoll(m_epoll.Get(), m_nStopFd);
}

int CEbpfEventReader::Run()
{
    for (;;) {
        epoll_event ready[kMaxReadyEvents];
        const int count = epoll_wait(m_epoll.Get(), ready, kMaxReadyEvents, WaitMilliseconds());
        if (count < 0 && errno != EINTR) {
            return -errno;
        }
        // What a stopped run leaves is lost with its pin, so it gets one last pass.
        ConsumePass();
        UpdateCounters();
        for (int index = 0; index < count; ++index) {
            if (ready[index].data.fd == m_nStopFd) {
                return 0;
            }
        }
        CheckMapsWhenDue();
    }
}

void CEbpfEventReader::ConsumePass()
{
    m_nPassRecords = 0;
    const int consumed = ring_buffer__consume(m_pRing);
    if (consumed < 0 && consumed != kPassFull) {
        SG_LOG(SG_LOG_ERROR, "ring buffer read failed: %d", consumed);
    }
}

void CEbpfEventReader::CheckMapsWhenDue()
{
    if (std::chrono::steady_clock::now() - m_lastMapCheck < kMapCheckInterval) {
        return;
    }
    m_lastMapCheck = std::chrono::steady_clock::now();
    // Counted once logged: whoever sees the count finds the line.
    for (const CEbpfProgram::MapChange& change : m_program.CheckMaps()) {
        SG_LOG(SG_LOG_ERROR,
               "ebpf map %s (id %u) changed by another process: %s; restored; programs using "
               "it: %s",
               change.map.c_str(), change.mapId, change.change.c_str(),
               JoinPrograms(ProgramsUsingMap(change.mapId)).c_str());
        ++m_figures.mapChanges;
    }
}

// Called by libbpf inside its consume loop, in C frames; nothing here allocates or throws.
int CEbpfEventReader::OnSample(void* context, void* data, std::size_t size) noexcept
{
    auto* reader = static_cast<CEbpfEventReader*>(context);
    reader->Deliver(data, size);
    return ++reader->m_nPassRecords < kRecordsPerPass ? 0 : kPassFull;
}

void CEbpfEventReader::Deliver(const void* data, std::size_t size) noexcept
{
    quorvane_signal_record record;
    if (size < sizeof(record)) {
        return;
    }
    std::memcpy(&record, data, sizeof(record));
    if (record.kind != QUORVANE_RECORD_SIGNAL) {
        return;
    }
    ebpf_loader_event event;
    ConvertRecord(record, event);
    if (const ebpf_loader_event_callback callback = m_callback.load()) {
        callback(&event);
    }
    ++m_figures.delivered;
}

void CEbpfEventReader::UpdateCounters()
{
    m_figures.untracked = m_program.Counter(QUORVANE_COUNTER_UNTRACKED);
    const uint64_t dropped = m_program.Counter(QUORVANE_COUNTER_DROPPED);
    LogDropsWhenDue(dropped);
    // Published after the log, as the map changes are.
    m_figures.dropped = dropped;
}

void CEbpfEventReader::LogDropsWhenDue(uint64_t dropped)
{
    const auto now = std::chrono::steady_clock::now();
    if (dropped == m_nLoggedDrops || now - m_lastDropLog < kDropLogInterval) {
        return;
    }
    SG_LOG(SG_LOG_INFO, "ring buffer full: %llu signal records dropped in this run",
           static_cast<unsigned long long>(dropped));
    m_nLoggedDrops = dropped;
    m_lastDropLog = now;
}

// The next map check ends every wait; a drop count not yet logged is logged once its second is
// over, even if nothing follows.
int CEbpfEventReader::WaitMilliseconds() const
{
    const int check = MillisecondsLeft(m_lastMapCheck, kMapCheckInterval);
    if (m_figures.dropped == m_nLoggedDrops) {
        return check;
    }
    return std::min(check, MillisecondsLeft(m_lastDropLog, kDropLogInterval));
}
