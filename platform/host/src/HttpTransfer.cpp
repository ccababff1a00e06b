#include "HttpTransfer.h"

#include <functional>
#include <memory>

#include "StopEvent.h"

namespace zyn {
namespace detail {
namespace {

// The longest a poll sleeps between its looks at the transfer; curl's own timers cut it short,
// and a stop wakes it at once.
constexpr int kPollCapMs = 1000;

using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// Keeps the easy handle in the multi handle for the transfer's life.
class CAttachedTransfer {
public:
    CAttachedTransfer(CURLM* multi, CURL* easy)
        : m_multi(multi), m_easy(easy), m_bAttached(curl_multi_add_handle(multi, easy) == CURLM_OK)
    {
    }
    ~CAttachedTransfer()
    {
        if (m_bAttached) {
            static_cast<void>(curl_multi_remove_handle(m_multi, m_easy));
        }
    }

    CAttachedTransfer(const CAttachedTransfer&) = delete;
    CAttachedTransfer& operator=(const CAttachedTransfer&) = delete;

    bool Attached() const { return m_bAttached; }

private:
    CURLM* m_multi;
    CURL* m_easy;
    bool m_bAttached;
};

// Registers the wake-up of a poll with the stop for the waker's life; false when the stop
// already came.
class CStopWake {
public:
    CStopWake(CStopEvent& stop, CURLM* multi)
        : m_stop(stop),
          m_wake([multi] { static_cast<void>(curl_multi_wakeup(multi)); }),
          m_bRegistered(stop.AddWaker(&m_wake))
    {
    }
    ~CStopWake()
    {
        if (m_bRegistered) {
            m_stop.RemoveWaker(&m_wake);
        }
    }

    CStopWake(const CStopWake&) = delete;
    CStopWake& operator=(const CStopWake&) = delete;

    bool Registered() const { return m_bRegistered; }

private:
    CStopEvent& m_stop;
    const std::function<void()> m_wake;
    bool m_bRegistered;
};

CURLcode TransferResult(CURLM* multi)
{
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
            return message->data.result;
        }
    }
    return CURLE_FAILED_INIT;
}

// A wake-up that a stop sent before the poll began still ends that poll.
CURLcode RunUntilDone(CURLM* multi, const CStopEvent& stop)
{
    int running = 1;
    for (;;) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            return CURLE_FAILED_INIT;
        }
        if (running == 0) {
            return TransferResult(multi);
        }
        if (stop.IsStopRequested()) {
            return CURLE_ABORTED_BY_CALLBACK;
        }
        if (curl_multi_poll(multi, nullptr, 0, kPollCapMs, nullptr) != CURLM_OK) {
            return CURLE_FAILED_INIT;
        }
    }
}

}  // namespace

CURLcode PerformTransfer(CURL* curl)
{
    CStopEvent* stop = GetThreadStopEvent();
    if (stop == nullptr) {
        return curl_easy_perform(curl);
    }
    MultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
    if (!multi) {
        return CURLE_FAILED_INIT;
    }
    // Declared after the multi handle: both go before it is cleaned up.
    const CStopWake wake(*stop, multi.get());
    if (!wake.Registered()) {
        return CURLE_ABORTED_BY_CALLBACK;
    }
    const CAttachedTransfer transfer(multi.get(), curl);
    if (!transfer.Attached()) {
        return CURLE_FAILED_INIT;
    }
    return RunUntilDone(multi.get(), *stop);
}

}  // namespace detail
}  // namespace zyn
