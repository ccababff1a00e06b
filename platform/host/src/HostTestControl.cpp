/*
 * Puts the process-wide settings, observers, counters and service overrides that a test may have
 * changed back to one fixed state, so nothing carries over into the next test.
 */
#include "HostTestControl.h"

#include <climits>

#include "HostOverrides.h"
#include "LogMessage.h"
#include "MsgTransmit.h"
#include "MtIntf.h"

namespace zyn {
namespace test {

void ResetAll()
{
    SetProcessUtil(nullptr);
    SetMsgTransmitAvailable(true);
    SetMutexWaitObserver(nullptr);
    SetHttpRequestObserver(nullptr);
    CMsgTransmit* channel = GetMsgTransmitInstance();
    channel->SetSendResult(true);
    channel->ClearSentMessages();
    CMtIntf::ClearCounters();
    // No int level lies above INT_MAX, so this maximum excludes none.
    CLogMessage::SetMaxLevel(INT_MAX);
    detail::OSInfoOverride().Reset();
    detail::OsClockOverride().Reset();
    detail::DiskFreeOverride().Reset();
    detail::DiskFullOverride().Reset();
    detail::ApplicationFilePathOverride().Reset();
    detail::CgroupPathOverride().Reset();
    detail::CurrentTimeOverride().Reset();
}

}  // namespace test
}  // namespace zyn
