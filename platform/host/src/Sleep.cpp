/*
 * Each sleep is first offered to the recorders bound to the calling thread, and the thread really
 * blocks only when none of them takes it. Amounts are recorded in the unit of their kind, so 2
 * seconds go in as 2.
 */
#include <chrono>
#include <thread>

#include "HostTestControl.h"
#include "SleepUtil.h"
#include "ToolUtil.h"

namespace zyn {

namespace {

constexpr unsigned long kLoopPauseMs = 1;

}  // namespace

void CToolUtil::sleep(unsigned int seconds)
{
    if (!test::RecordSleepIfRecording(test::SleepCall::SECONDS, seconds)) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
}

void CToolUtil::msleep(unsigned int milliseconds)
{
    if (!test::RecordSleepIfRecording(test::SleepCall::MILLISECONDS, milliseconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

void CSleepUtil::SleepForLoop()
{
    if (!test::RecordSleepIfRecording(test::SleepCall::LOOP, kLoopPauseMs)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kLoopPauseMs));
    }
}

}  // namespace zyn
