#include "events/DeferredErrorEvents.h"

#include <cstddef>
#include <deque>
#include <mutex>

#include "events/ErrorReport.h"

namespace {

// A pass comes every few seconds; more than this many in between is a storm, not news.
constexpr std::size_t kMaxDeferredEvents = 16;

struct DeferredEvents {
    std::mutex mutex;
    std::deque<std::string> infos;  // guarded by mutex
};

DeferredEvents& Deferred()
{
    static DeferredEvents s_events;
    return s_events;
}

}  // namespace

void DeferAppError(const std::string& info)
{
    DeferredEvents& events = Deferred();
    std::lock_guard<std::mutex> guard(events.mutex);
    if (events.infos.size() < kMaxDeferredEvents) {
        events.infos.push_back(info);
    }
}

void ReportDeferredErrorEvents()
{
    std::deque<std::string> infos;
    {
        DeferredEvents& events = Deferred();
        std::lock_guard<std::mutex> guard(events.mutex);
        infos.swap(events.infos);
    }
    // Sent outside the lock: a send may block on the channel.
    for (const std::string& info : infos) {
        SendAppError(info);
    }
}
