#include <algorithm>
#include <chrono>
#include <thread>

#include "HostTestControl.h"
#include "SleepUtil.h"
#include "ToolUtil.h"

namespace zyn {

namespace {

constexpr unsigned long kLoopPauseMs = 1;
constexpr unsigned long long kMillisecondsPerSecond = 1000;

// Never destroyed: a thread may still sleep while the process exits.
struct SleepRecorders {
    std::mutex mutex;
    std::vector<test::CSleepRecorder*> recorders;
};

SleepRecorders& Recorders()
{
    static SleepRecorders* recorders = new SleepRecorders();
    return *recorders;
}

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

namespace test {

CSleepRecorder::CSleepRecorder()
{
    SleepRecorders& registry = Recorders();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.recorders.push_back(this);
}

CSleepRecorder::~CSleepRecorder()
{
    SleepRecorders& registry = Recorders();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.recorders.erase(
        std::remove(registry.recorders.begin(), registry.recorders.end(), this),
        registry.recorders.end());
}

std::vector<SleepCall> CSleepRecorder::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

unsigned long long CSleepRecorder::TotalMilliseconds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    unsigned long long total = 0;
    for (const SleepCall& call : m_calls) {
        if (call.kind == SleepCall::SECONDS) {
            total += call.amount * kMillisecondsPerSecond;
        } else if (call.kind == SleepCall::MILLISECONDS) {
            total += call.amount;
        }
    }
    return total;
}

std::size_t CSleepRecorder::CountOf(SleepCall::Kind kind, unsigned long amount) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_calls.begin(), m_calls.end(), [&](const SleepCall& call) {
            return call.kind == kind && call.amount == amount;
        }));
}

void CSleepRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

void CSleepRecorder::Add(const SleepCall& call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
}

// Every live recorder gets the call, so nested recorders in a test each see what ran.
bool RecordSleepIfRecording(SleepCall::Kind kind, unsigned long amount)
{
    SleepRecorders& registry = Recorders();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (CSleepRecorder* recorder : registry.recorders) {
        recorder->Add(SleepCall{kind, amount});
    }
    return !registry.recorders.empty();
}

}  // namespace test

}  // namespace zyn
