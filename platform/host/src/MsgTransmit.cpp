#include "MsgTransmit.h"

#include <atomic>
#include <system_error>

#include "DeliveryWait.h"
#include "HostTestControl.h"
#include "SleepBinding.h"

namespace {

constexpr bool kDefaultSendResult = true;

std::atomic<bool> s_bMsgTransmitAvailable{true};

}  // namespace

CMsgTransmit::CMsgTransmit()
    : m_bSendResult(kDefaultSendResult), m_bDelivering(false), m_bStop(false)
{
    try {
        m_thread = std::thread(&CMsgTransmit::DeliveryLoop, this);
    } catch (const std::system_error&) {
        // Without a thread the channel still registers and records; nothing is delivered.
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deliveryThreadId = m_thread.get_id();
}

CMsgTransmit::~CMsgTransmit()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_cond.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool CMsgTransmit::AddProtocolHandler(const std::string& name, IProtocolHandler* handler)
{
    if (name.empty() || handler == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_refused.count(name) != 0) {
        return false;
    }
    return m_handlers.emplace(name, handler).second;
}

void CMsgTransmit::RemoveProtocolHandler(const std::string& name, IProtocolHandler* handler)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto found = m_handlers.find(name);
    if (found != m_handlers.end() && found->second == handler) {
        m_handlers.erase(found);
    }
    zyn::detail::WaitForDeliveryEnd(lock, m_cond, m_bDelivering, m_deliveryThreadId);
}

bool CMsgTransmit::SendMsg(const std::string& name, const std::string& payload,
                           const std::string& traceId, int priority, int flags)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent.push_back(SentMsgRecord{name, payload, traceId, priority, flags});
    return m_bSendResult;
}

void CMsgTransmit::Deliver(const std::string& name, const std::string& body)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(QueuedMsg{name, body,
                                    std::make_shared<const zyn::detail::CSleepBinding>(
                                        zyn::detail::CSleepBinding::OfCallingThread())});
    }
    m_cond.notify_all();
}

bool CMsgTransmit::WaitIdle(unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return zyn::detail::WaitForIdle(lock, m_cond, m_queue, m_bDelivering, timeoutMs);
}

std::vector<SentMsgRecord> CMsgTransmit::SentMessages()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
}

void CMsgTransmit::ClearSentMessages()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sent.clear();
}

void CMsgTransmit::RefuseRegistration(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refused.insert(name);
}

void CMsgTransmit::SetSendResult(bool accepted)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSendResult = accepted;
}

bool CMsgTransmit::HasHandler(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handlers.count(name) != 0;
}

void CMsgTransmit::DeliveryLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_cond.wait(lock, [this] { return m_bStop || !m_queue.empty(); });
        if (m_bStop) {
            return;
        }
        const QueuedMsg message = std::move(m_queue.front());
        m_queue.pop_front();
        const auto found = m_handlers.find(message.name);
        if (found != m_handlers.end()) {
            IProtocolHandler* handler = found->second;
            m_bDelivering = true;
            lock.unlock();
            message.sleeps->Run([&] { handler->handler(message.body); });
            lock.lock();
            m_bDelivering = false;
        }
        m_cond.notify_all();
    }
}

CMsgTransmit* GetMsgTransmitInstance()
{
    if (!s_bMsgTransmitAvailable.load()) {
        return nullptr;
    }
    // Built on first use; its delivery thread is joined when the process exits.
    static CMsgTransmit s_channel;
    return &s_channel;
}

namespace zyn {
namespace test {

void SetMsgTransmitAvailable(bool available)
{
    s_bMsgTransmitAvailable.store(available);
}

}  // namespace test
}  // namespace zyn
