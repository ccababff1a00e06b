#pragma once

#include <string>

namespace zyn {

// A client of the host's timer thread. timeEvent runs on that thread at every interval.
// Destroying the client kills its timers and waits for a running timeEvent to return.
class CTimerEvent {
public:
    virtual void timeEvent(unsigned long timerId) = 0;

    static unsigned long StringToMagicNum(const std::string& name);
    // A timer id, 0 on failure.
    unsigned long startTimer(unsigned long intervalMs, unsigned long magic);
    bool killTimer(unsigned long timerId);

protected:
    CTimerEvent() = default;
    ~CTimerEvent();
    CTimerEvent(const CTimerEvent&) = delete;
    CTimerEvent& operator=(const CTimerEvent&) = delete;
};

}  // namespace zyn
