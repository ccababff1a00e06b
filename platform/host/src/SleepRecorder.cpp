#include "HostTestControl.h"
#include "SleepBinding.h"
#include "SleepLog.h"

#include <utility>

namespace zyn {
namespace test {

CSleepRecorder::CSleepRecorder() : m_pLog(std::make_shared<detail::CSleepLog>())
{
    RecordThisThread();
}

// Threads still holding the log find it closed and sleep for real from now on.
CSleepRecorder::~CSleepRecorder()
{
    m_pLog->Close();
}

void CSleepRecorder::RecordThisThread()
{
    detail::CSleepBinding::AddToCallingThread(m_pLog);
}

void CSleepRecorder::SetWhileAsleep(std::function<void(const SleepCall&)> action)
{
    m_pLog->SetWhileAsleep(std::move(action));
}

std::vector<SleepCall> CSleepRecorder::Calls() const
{
    return m_pLog->Calls();
}

std::size_t CSleepRecorder::CallCount() const
{
    return m_pLog->CallCount();
}

unsigned long long CSleepRecorder::TotalMilliseconds() const
{
    return m_pLog->TotalMilliseconds();
}

std::size_t CSleepRecorder::CountOf(SleepCall::Kind kind, unsigned long amount) const
{
    return m_pLog->CountOf(kind, amount);
}

void CSleepRecorder::Clear()
{
    m_pLog->Clear();
}

// Nested recorders of one thread each take the call, so each sees what ran in its scope.
bool RecordSleepIfRecording(SleepCall::Kind kind, unsigned long amount)
{
    return detail::CSleepBinding::RecordOnCallingThread(SleepCall{kind, amount});
}

}  // namespace test
}  // namespace zyn
