/*
 * Collects counters reported across the process and polls registered callbacks for health
 * information. The data lock is held only briefly around the containers, while the poll lock spans
 * a whole poll. Code that needs both takes the poll lock first; the opposite order could deadlock.
 */
#include "MtIntf.h"

#include <algorithm>
#include <mutex>

namespace {

// Never destroyed: health sources with static storage may unregister while the process exits.
struct MonitorState {
    std::mutex dataMutex;
    std::vector<MtCounterRecord> counters;
    std::map<std::string, MtCounterTotal> totals;
    std::vector<IMtInfo*> callbacks;
    // Held across a poll so that an unregistered callback is never called afterwards;
    // recursive because a callback may unregister itself from inside the poll.
    std::recursive_mutex pollMutex;
};

MonitorState& State()
{
    static MonitorState* state = new MonitorState();
    return *state;
}

}  // namespace

void CMtIntf::AddExceptonInfo(const std::string& key, long long value, bool flag1, bool flag2)
{
    MonitorState& state = State();
    std::lock_guard<std::mutex> lock(state.dataMutex);
    // Every report is kept, while the totals fold them by key: 5 and then 7 under one key give two
    // records, a last value of 7 and a count raised by two.
    state.counters.push_back(MtCounterRecord{key, value, flag1, flag2});
    MtCounterTotal& total = state.totals[key];
    total.lastValue = value;
    ++total.times;
}

void CMtIntf::RegMtInfoCallback(IMtInfo* callback)
{
    if (callback == nullptr) {
        return;
    }
    MonitorState& state = State();
    std::lock_guard<std::mutex> lock(state.dataMutex);
    // Registering the same callback twice has no further effect, so a poll asks it once.
    if (std::find(state.callbacks.begin(), state.callbacks.end(), callback) ==
        state.callbacks.end()) {
        state.callbacks.push_back(callback);
    }
}

void CMtIntf::UnRegMtInfoCallback(IMtInfo* callback)
{
    MonitorState& state = State();
    // Waits out a poll on another thread, so the callback may be destroyed once this returns.
    std::lock_guard<std::recursive_mutex> poll(state.pollMutex);
    std::lock_guard<std::mutex> lock(state.dataMutex);
    state.callbacks.erase(std::remove(state.callbacks.begin(), state.callbacks.end(), callback),
                          state.callbacks.end());
}

std::vector<MtCounterRecord> CMtIntf::Counters()
{
    MonitorState& state = State();
    std::lock_guard<std::mutex> lock(state.dataMutex);
    return state.counters;
}

std::map<std::string, MtCounterTotal> CMtIntf::CounterTotals()
{
    MonitorState& state = State();
    std::lock_guard<std::mutex> lock(state.dataMutex);
    return state.totals;
}

void CMtIntf::ClearCounters()
{
    MonitorState& state = State();
    std::lock_guard<std::mutex> lock(state.dataMutex);
    // Both go under one lock, so no reader sees records without their totals.
    state.counters.clear();
    state.totals.clear();
}

std::map<std::string, std::string> CMtIntf::QueryExceptionInfo()
{
    MonitorState& state = State();
    std::lock_guard<std::recursive_mutex> poll(state.pollMutex);
    std::vector<IMtInfo*> callbacks;
    {
        std::lock_guard<std::mutex> lock(state.dataMutex);
        // Works on a copy because callbacks may change the list; one registered during the poll is
        // first asked in the next.
        callbacks = state.callbacks;
    }
    std::map<std::string, std::string> info;
    for (IMtInfo* callback : callbacks) {
        // A callback that unregistered an earlier-listed one during this poll is skipped.
        bool stillRegistered = false;
        {
            std::lock_guard<std::mutex> lock(state.dataMutex);
            stillRegistered = std::find(state.callbacks.begin(), state.callbacks.end(), callback) !=
                              state.callbacks.end();
        }
        if (stillRegistered) {
            // Called without the data lock, since a callback that adds a counter or unregisters
            // itself needs to take it.
            callback->GetExceptionInfo(info);
        }
    }
    return info;
}
