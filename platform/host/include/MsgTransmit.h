#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZynExport.h"

namespace zyn {
namespace detail {
class CSleepBinding;
}  // namespace detail
}  // namespace zyn

// A handler of one server message; the channel calls handler() on its delivery thread.
class ZYN_EXPORT IProtocolHandler {
public:
    virtual ~IProtocolHandler() = default;
    virtual void handler(const std::string& message) = 0;
};

// One SendMsg call as the channel received it.
struct SentMsgRecord {
    std::string name;
    std::string payload;
    std::string traceId;
    int priority = 0;
    int flags = 0;
};

// The agent's message channel to the management server. Incoming messages are handed to the
// registered handlers on the channel's own delivery thread; outgoing ones are recorded.
class ZYN_EXPORT CMsgTransmit {
public:
    CMsgTransmit();
    ~CMsgTransmit();

    CMsgTransmit(const CMsgTransmit&) = delete;
    CMsgTransmit& operator=(const CMsgTransmit&) = delete;

    // False when a handler is already registered under the name or the name is refused.
    bool AddProtocolHandler(const std::string& name, IProtocolHandler* handler);
    // Once this returns the handler is never called again (unless registered anew).
    void RemoveProtocolHandler(const std::string& name, IProtocolHandler* handler);
    bool SendMsg(const std::string& name, const std::string& payload, const std::string& traceId,
                 int priority, int flags);

    // Host side: queue a server message for delivery; wait until the queue is delivered.
    void Deliver(const std::string& name, const std::string& body);
    bool WaitIdle(unsigned int timeoutMs);
    std::vector<SentMsgRecord> SentMessages();
    void ClearSentMessages();
    void RefuseRegistration(const std::string& name);
    void SetSendResult(bool accepted);
    bool HasHandler(const std::string& name);

private:
    // A message waiting for its handler, with the sleep recorders of the thread that queued it.
    struct QueuedMsg {
        std::string name;
        std::string body;
        std::shared_ptr<const zyn::detail::CSleepBinding> sleeps;
    };

    void DeliveryLoop();

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<std::string, IProtocolHandler*> m_handlers;
    std::set<std::string> m_refused;
    std::deque<QueuedMsg> m_queue;
    std::vector<SentMsgRecord> m_sent;
    bool m_bSendResult;
    bool m_bDelivering;
    bool m_bStop;
    std::thread::id m_deliveryThreadId;
    std::thread m_thread;
};

// The process's channel; null when the host runs without one.
CMsgTransmit* GetMsgTransmitInstance();
