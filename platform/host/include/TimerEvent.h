#pragma once

#include <string>

#include "ZynExport.h"

namespace zyn {

// A client of the host's timer thread. timeEvent runs on that thread at every interval.
// Destroying the client kills its timers and waits for a running timeEvent to return. The base
// destructor runs after the derived part is gone, so a client whose timers may still fire
// kills them in its own destructor.
class ZYN_EXPORT CTimerEvent {
public:
    virtual void timeEvent(unsigned long timerId) = 0;

    static unsigned long StringToMagicNum(const std::string& name);
    // A timer id, 0 on failure.
    unsigned long startTimer(unsigned long intervalMs, unsigned long magic);
    // Once this returns the timer's timeEvent has returned and is not called again (called
    // from inside that timeEvent, only the latter).
    bool killTimer(unsigned long timerId);

protected:
    CTimerEvent() = default;
    ~CTimerEvent();
    CTimerEvent(const CTimerEvent&) = delete;
    CTimerEvent& operator=(const CTimerEvent&) = delete;
};

}  // namespace zyn
