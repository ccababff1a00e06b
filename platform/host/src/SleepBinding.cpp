/*
 * Keeps a list of sleep logs per thread and carries it along with work handed to another thread.
 * OfCallingThread copies the open logs, and Run puts that copy in place for the length of the
 * work. The copies share the logs by pointer, so a log closed on one thread is closed for all of
 * them.
 */
#include "SleepBinding.h"

#include <algorithm>
#include <utility>

#include "SleepLog.h"

namespace zyn {
namespace detail {
namespace {

thread_local CSleepBinding t_binding;

// Restores the thread's own binding also when the work throws.
class CBindingSwap {
public:
    CBindingSwap(CSleepBinding& slot, CSleepBinding binding)
        : m_slot(slot), m_previous(std::exchange(slot, std::move(binding)))
    {
    }
    ~CBindingSwap() { m_slot = std::move(m_previous); }

    CBindingSwap(const CBindingSwap&) = delete;
    CBindingSwap& operator=(const CBindingSwap&) = delete;

private:
    CSleepBinding& m_slot;
    CSleepBinding m_previous;
};

}  // namespace

CSleepBinding CSleepBinding::OfCallingThread()
{
    CSleepBinding open;
    for (const std::shared_ptr<CSleepLog>& log : t_binding.m_logs) {
        if (log->IsOpen()) {
            open.m_logs.push_back(log);
        }
    }
    return open;
}

void CSleepBinding::AddToCallingThread(const std::shared_ptr<CSleepLog>& log)
{
    t_binding.m_logs.push_back(log);
}

bool CSleepBinding::RecordOnCallingThread(const test::SleepCall& call)
{
    std::vector<std::shared_ptr<CSleepLog>>& logs = t_binding.m_logs;
    bool taken = false;
    // A log that refuses the call is closed for good; the thread lets it go.
    logs.erase(std::remove_if(logs.begin(), logs.end(),
                              [&](const std::shared_ptr<CSleepLog>& log) {
                                  const bool added = log->Add(call);
                                  // Add has its own statement above because a call inside this ||
                                  // would be skipped once an earlier log had taken the sleep.
                                  taken = taken || added;
                                  return !added;
                              }),
               logs.end());
    return taken;
}

void CSleepBinding::Run(const std::function<void()>& work) const
{
    // The binding is copied into the slot, so logs added or dropped during the work leave this
    // object unchanged.
    const CBindingSwap swap(t_binding, *this);
    work();
}

}  // namespace detail
}  // namespace zyn
