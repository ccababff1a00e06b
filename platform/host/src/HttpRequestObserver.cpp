/*
 * Connects the HTTP service to a test's observer: both sides reach the same process-wide holder,
 * one to set it, one to notify it.
 */
#include "HttpRequestObserver.h"

#include "HostTestControl.h"
#include "HttpUtil.h"
#include "TestObserver.h"

namespace zyn {
namespace {

detail::CTestObserver<const HttpRequestInfo&, bool>& RequestObserver()
{
    // Built on first use, whichever side comes first.
    static detail::CTestObserver<const HttpRequestInfo&, bool> s_observer;
    return s_observer;
}

}  // namespace

namespace detail {

void NoteHttpRequest(const HttpRequestInfo& request, bool download)
{
    RequestObserver().Notify(request, download);
}

}  // namespace detail

namespace test {

void SetHttpRequestObserver(
    std::function<void(const HttpRequestInfo& request, bool download)> observer)
{
    RequestObserver().Set(std::move(observer));
}

}  // namespace test
}  // namespace zyn
