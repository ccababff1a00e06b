/*
 * Hands messages from publishers to registered clients within one process. Publish only queues a
 * message and wakes the delivery thread, which takes messages in order and calls each client that
 * asked for that name. One mutex guards the clients, the queue and the flags; it is released
 * during a client's call, so a receiver can publish from within it. RegClientMsg takes names only
 * for a client that RegVirtualClient has added before.
 */
#include "Ipc.h"

#include <system_error>
#include <vector>

#include "DeliveryWait.h"
#include "LocalHub.h"
#include "SleepBinding.h"

namespace {

constexpr uint64_t kUnassignedClientId = 0;
constexpr uint32_t kDefaultClientType = 3;
constexpr uint32_t kReservedZero = 0;

}  // namespace

CIpcClientPriIntf::CIpcClientPriIntf()
    : m_nClientId(kUnassignedClientId),
      m_nClientType(kDefaultClientType),
      m_bRegistered(false),
      m_nReserved1(kReservedZero),
      m_nReserved2(kReservedZero),
      m_nReserved3(kReservedZero)
{
}

CIpcClientPriIntf::~CIpcClientPriIntf() = default;

void CIpcClientPriIntf::IpcRecvMsg(const IpcMsgInfo& /*message*/) {}

void CIpcClientPriIntf::IpcRecvData(unsigned int /*type*/, const char* /*data*/, int /*length*/) {}

CIpc::CIpc() : m_bDelivering(false), m_bStop(false)
{
    try {
        m_thread = std::thread(&CIpc::DeliveryLoop, this);
    } catch (const std::system_error&) {
        // Without a thread the hub still registers clients; nothing is delivered.
        return;
    }
    {
        // The new thread may already be running, so the id is stored under the lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deliveryThreadId = m_thread.get_id();
    }
    zyn::detail::AttachLocalHub(this);
}

CIpc::~CIpc()
{
    zyn::detail::DetachLocalHub(this);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock: otherwise the loop could test the flag, miss the notification and
        // sleep on, and join would never return.
        m_bStop = true;
    }
    m_cond.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool CIpc::RegVirtualClient(CIpcClientPriIntf* client)
{
    if (client == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second registration leaves the names already collected untouched, since emplace does not
    // replace an entry.
    m_clients.emplace(client, std::set<std::string>());
    client->m_bRegistered = true;
    return true;
}

bool CIpc::RegClientMsg(CIpcClientPriIntf* client, const std::set<std::string>& messages,
                        const std::set<std::string>& /*dataTypes*/, bool /*receiveOwn*/,
                        bool /*exclusive*/)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_clients.find(client);
    if (found == m_clients.end()) {
        return false;
    }
    found->second.insert(messages.begin(), messages.end());
    return true;
}

void CIpc::UnRegVirtualClient(CIpcClientPriIntf* client)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The client is written to only if it was registered, so a null or unknown pointer is not
    // dereferenced.
    if (m_clients.erase(client) != 0) {
        client->m_bRegistered = false;
    }
    zyn::detail::WaitForDeliveryEnd(lock, m_cond, m_bDelivering, m_deliveryThreadId);
}

void CIpc::Publish(const IpcMsgInfo& message)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The binding is taken here because this still runs on the publisher's thread; the
        // delivery thread later runs the receivers under it.
        m_queue.push_back(QueuedMsg{message, std::make_shared<const zyn::detail::CSleepBinding>(
                                                 zyn::detail::CSleepBinding::OfCallingThread())});
    }
    m_cond.notify_all();
}

bool CIpc::WaitIdle(unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return zyn::detail::WaitForIdle(lock, m_cond, m_queue, m_bDelivering, timeoutMs);
}

bool CIpc::IsRegistered(CIpcClientPriIntf* client)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clients.count(client) != 0;
}

void CIpc::DeliveryLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_cond.wait(lock, [this] { return m_bStop || !m_queue.empty(); });
        // Stop is tested before the queue, so messages still waiting are dropped.
        if (m_bStop) {
            return;
        }
        const QueuedMsg queued = std::move(m_queue.front());
        m_queue.pop_front();
        const IpcMsgInfo& message = queued.message;
        // Collected first because the map may change while the lock is released for a call, which
        // could invalidate an iterator over it.
        std::vector<CIpcClientPriIntf*> receivers;
        for (const auto& [client, names] : m_clients) {
            if (names.count(message.strMsgName) != 0) {
                receivers.push_back(client);
            }
        }
        for (CIpcClientPriIntf* client : receivers) {
            // A receiver unregistered by an earlier one's call is passed over.
            if (m_clients.count(client) == 0) {
                continue;
            }
            m_bDelivering = true;
            lock.unlock();
            queued.sleeps->Run([&] { client->IpcRecvMsg(message); });
            lock.lock();
            // Between two receivers the flag is false only while the lock is held, so no waiter
            // takes the gap for the end of the message.
            m_bDelivering = false;
        }
        m_cond.notify_all();
    }
}
