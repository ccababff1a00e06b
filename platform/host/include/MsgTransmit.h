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

#include "ConsoleCredentials.h"
#include "ConsoleOutboxLimits.h"
#include "ZynExport.h"

namespace zyn {
struct ConsoleMessage;
namespace detail {
class CSleepBinding;
class CConsoleLink;
class CConsoleOutbox;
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
// registered handlers on the channel's own delivery thread. Without a console, outgoing ones are
// recorded and answered with the configured result; with one, they are kept in the outbox (the
// spool "outbox.spool" in the agent's client directory) and written to the console in order,
// whenever one is connected, by the link's thread; they are not recorded.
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
    // With a console: true once the message is kept (on the disk, while no console is
    // connected); false when the outbox cannot keep it.
    bool SendMsg(const std::string& name, const std::string& payload, const std::string& traceId,
                 int priority, int flags);

    // Connects the channel to a console (see ConsoleSocket.h for the address forms) that the
    // credentials accept (ConsoleTrust.h): what the module sends goes there, and what the
    // console sends is delivered to the handlers (server messages) or published on the local
    // hub (local messages). Empty: back to recording. False, and nothing changed, for an
    // address that is not a console address or credentials the address cannot use (TCP is
    // TLS only).
    bool UseConsole(const std::string& address, const zyn::ConsoleCredentials& credentials =
                                                    zyn::ConsoleCredentials()) noexcept;
    bool IsConsoleConnected();
    // What the outbox keeps that no console has acknowledged yet.
    std::size_t KeptForConsole();
    // Applies to the outbox now and to every later one.
    void SetOutboxLimits(const zyn::OutboxLimits& limits);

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
    void ReceiveFromConsole(const zyn::ConsoleMessage& message);
    void ReplaceConsole(std::shared_ptr<zyn::detail::CConsoleLink> next);
    // The outbox of the agent's client directory as it is now; the same one while that stays.
    std::shared_ptr<zyn::detail::CConsoleOutbox> OutboxForConsole();

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<std::string, IProtocolHandler*> m_handlers;
    std::set<std::string> m_refused;
    std::deque<QueuedMsg> m_queue;
    std::vector<SentMsgRecord> m_sent;
    std::shared_ptr<zyn::detail::CConsoleLink> m_pConsole;   // guarded by m_mutex
    std::shared_ptr<zyn::detail::CConsoleOutbox> m_pOutbox;  // guarded by m_mutex
    std::string m_strOutboxDir;                              // guarded by m_mutex
    zyn::OutboxLimits m_outboxLimits;                        // guarded by m_mutex
    bool m_bSendResult;
    bool m_bDelivering;
    bool m_bStop;
    std::thread::id m_deliveryThreadId;
    std::thread m_thread;
};

// The process's channel; null when the host runs without one.
CMsgTransmit* GetMsgTransmitInstance();

// Host setting: the console the process's channel talks to and the credentials of that link
// (CMsgTransmit::UseConsole); empty keeps the channel in the process. False when the address
// or the credentials are refused or there is no channel.
ZYN_EXPORT bool SetConsoleAddress(
    const std::string& address,
    const zyn::ConsoleCredentials& credentials = zyn::ConsoleCredentials());
// Host setting: how much the process's channel keeps while its console is away.
ZYN_EXPORT void SetConsoleOutboxLimits(const zyn::OutboxLimits& limits);
