#pragma once

#include <condition_variable>
#include <mutex>

#include "ZynExport.h"

namespace zyn {

// A stop request that ends the waits on it at once, from any thread. Waits of up to 49 days
// fit one call.
class ZYN_EXPORT CStopEvent {
public:
    CStopEvent() = default;

    CStopEvent(const CStopEvent&) = delete;
    CStopEvent& operator=(const CStopEvent&) = delete;

    void RequestStop();
    // Clears a stop request, so the owner can run again.
    void Reset();
    bool IsStopRequested() const;
    // True when the whole time passed; false once a stop is requested, also one made before
    // the call.
    bool WaitFor(unsigned int milliseconds);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bStop = false;
};

}  // namespace zyn
