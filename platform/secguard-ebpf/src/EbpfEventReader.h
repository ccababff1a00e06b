#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "EbpfLoader.h"
#include "RunFigures.h"
#include "platform/host/src/UniqueFd.h"

class CEbpfProgram;
struct ring_buffer;

// Hands the program's ring buffer records to the event callback on the calling thread until
// the stop descriptor becomes readable, and has the program's maps checked at least once a
// second between passes. Work is done in passes of bounded size, so a storm of records never
// keeps a stop or a check waiting.
class CEbpfEventReader {
public:
    // The callback is read for every record: it may be replaced while the program runs.
    CEbpfEventReader(CEbpfProgram& program, int stopFd, RunFigures& figures,
                     const std::atomic<ebpf_loader_event_callback>& callback);
    ~CEbpfEventReader();

    CEbpfEventReader(const CEbpfEventReader&) = delete;
    CEbpfEventReader& operator=(const CEbpfEventReader&) = delete;

    // 0, or a negative errno.
    int Open();
    // Returns 0 once stopped, after one last pass; a negative errno when waiting failed.
    int Run();

private:
    static int OnSample(void* context, void* data, std::size_t size) noexcept;
    void Deliver(const void* data, std::size_t size) noexcept;
    void ConsumePass();
    // Undoes and logs what others changed in the maps, once its interval is over.
    void CheckMapsWhenDue();
    // Refreshes the counters; a change of the drop count is logged at most once a second.
    void UpdateCounters();
    void LogDropsWhenDue(uint64_t dropped);
    int WaitMilliseconds() const;

    CEbpfProgram& m_program;
    int m_nStopFd;
    RunFigures& m_figures;
    const std::atomic<ebpf_loader_event_callback>& m_callback;
    ring_buffer* m_pRing;
    zyn::detail::CUniqueFd m_epoll;
    std::size_t m_nPassRecords;
    uint64_t m_nLoggedDrops;
    std::chrono::steady_clock::time_point m_lastDropLog;
    std::chrono::steady_clock::time_point m_lastMapCheck;
};
