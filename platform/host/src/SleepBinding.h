#pragma once

// The sleep recorders a piece of work records into. Taken where a thread hands work to another
// one (a thread start, a timer, a queued message) and put in place where that work runs, so a
// recorder reaches what its test set going and nothing else.

#include <functional>
#include <memory>
#include <vector>

#include "HostTestControl.h"

namespace zyn {
namespace detail {

class CSleepLog;

class CSleepBinding {
public:
    // The open recorders of the calling thread.
    static CSleepBinding OfCallingThread();
    // The calling thread records into the log from now on, until the log closes.
    static void AddToCallingThread(const std::shared_ptr<CSleepLog>& log);
    // Every open recorder of the calling thread takes the call; false when none did.
    static bool RecordOnCallingThread(const test::SleepCall& call);

    // Runs the work on the calling thread with this binding in place of the thread's own.
    void Run(const std::function<void()>& work) const;

private:
    std::vector<std::shared_ptr<CSleepLog>> m_logs;
};

}  // namespace detail
}  // namespace zyn
