/*
 * Carries messages between the agent's protocol handlers and the console. Outgoing ones go to the
 * outbox of the current console link, or are merely recorded when no console is set. Incoming ones
 * are split by channel: server messages are queued for one delivery thread that calls the handler
 * registered under their name, the others go to the local hub. One mutex guards the shared state
 * and one condition variable announces new work, the stop and the end of a delivery. Handlers run
 * outside that mutex, so removing one has to wait for a delivery under way.
 */
#include "MsgTransmit.h"

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "ConsoleLink.h"
#include "ConsoleOutbox.h"
#include "DeliveryWait.h"
#include "HostLog.h"
#include "HostTestControl.h"
#include "LocalHub.h"
#include "OstrumPathInfo.h"
#include "SleepBinding.h"

namespace {

constexpr char kLogSource[] = "MsgTransmit";
constexpr bool kDefaultSendResult = true;
constexpr char kConsoleSender[] = "console";
constexpr char kSpoolName[] = "outbox.spool";

std::atomic<bool> s_bMsgTransmitAvailable{true};

std::string AgentClientDir()
{
    zyn::COstrumPathInfo* paths = CSingleton<zyn::COstrumPathInfo>::GetInstance();
    return paths == nullptr ? std::string() : paths->GetOstrumClientPath();
}

// A spool that cannot be had still leaves the order and the bounds, for this process's life.
std::unique_ptr<zyn::detail::COutboxSpool> OpenSpool(const std::string& dir)
{
    std::string why;
    if (!dir.empty()) {
        auto spool = zyn::detail::COutboxSpool::OpenFile(dir, kSpoolName, why);
        if (spool != nullptr) {
            return spool;
        }
        SG_LOG(zyn::ZYN_LOG_ERROR,
               "outbox spool in %s not usable (%s): messages for the console are kept in memory",
               dir.c_str(), why.c_str());
    } else {
        SG_LOG(zyn::ZYN_LOG_INFO,
               "no client directory: messages for the console are kept in "
               "memory");
    }
    auto spool = zyn::detail::COutboxSpool::OpenMemory(why);
    if (spool == nullptr) {
        // OutboxForConsole passes this on to UseConsole, which catches it and reports a refusal.
        throw std::runtime_error(why);
    }
    return spool;
}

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
    // RemoveProtocolHandler reads the id under the same lock.
    m_deliveryThreadId = m_thread.get_id();
}

CMsgTransmit::~CMsgTransmit()
{
    // The console's thread delivers into this channel: it goes first.
    ReplaceConsole(nullptr);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock, so the delivery thread cannot miss it between testing its condition
        // and going to sleep.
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
    // The first handler keeps the name; a second registration leaves it in place and returns
    // false.
    return m_handlers.emplace(name, handler).second;
}

void CMsgTransmit::RemoveProtocolHandler(const std::string& name, IProtocolHandler* handler)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto found = m_handlers.find(name);
    // The pointer must match too, so a caller whose registration was turned down cannot remove the
    // handler that holds the name.
    if (found != m_handlers.end() && found->second == handler) {
        m_handlers.erase(found);
    }
    // With the entry gone no later delivery can find the handler, which leaves only one already
    // running. The flag does not tell whose handler that is, so a delivery to another name counts
    // as well.
    zyn::detail::WaitForDeliveryEnd(lock, m_cond, m_bDelivering, m_deliveryThreadId);
}

bool CMsgTransmit::SendMsg(const std::string& name, const std::string& payload,
                           const std::string& traceId, int priority, int flags)
{
    // These copies keep the link and the outbox alive if another thread replaces them while Keep
    // runs without the lock.
    std::shared_ptr<zyn::detail::CConsoleLink> console;
    std::shared_ptr<zyn::detail::CConsoleOutbox> outbox;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pConsole == nullptr) {
            // Without a console nothing is sent: the call is only recorded, and the result is the
            // one chosen through SetSendResult.
            m_sent.push_back(SentMsgRecord{name, payload, traceId, priority, flags});
            return m_bSendResult;
        }
        console = m_pConsole;
        outbox = m_pOutbox;
    }
    // Priority and flags do not travel to the console; they appear only in the records above.
    const zyn::ConsoleMessage message{name, payload, traceId, zyn::ConsoleChannel::SERVER};
    switch (outbox->Keep(message, !console->IsConnected())) {
        case zyn::detail::CConsoleOutbox::Keeping::KEPT:
            // Success means that the outbox has the message, not that the console has received it.
            return true;
        case zyn::detail::CConsoleOutbox::Keeping::TOO_LARGE:
            SG_LOG(zyn::ZYN_LOG_ERROR, "message %s not sent: larger than the outbox keeps",
                   name.c_str());
            return false;
        case zyn::detail::CConsoleOutbox::Keeping::FAILED:
        default:
            SG_LOG(zyn::ZYN_LOG_ERROR,
                   "message %s not sent: the outbox cannot keep it, error is %d", name.c_str(),
                   errno);
            return false;
    }
}

// Edge: a thread that cannot be started is the host's failure, reported as a refusal.
bool CMsgTransmit::UseConsole(const std::string& address,
                              const zyn::ConsoleCredentials& credentials) noexcept
{
    // Stays null for an empty address, which makes the call drop the current console and return
    // true.
    std::shared_ptr<zyn::detail::CConsoleLink> next;
    if (!address.empty()) {
        zyn::ConsoleAddress parsed;
        // Each refusal returns before ReplaceConsole, so a bad address or failed trust setup
        // leaves the current link working.
        if (!zyn::ParseConsoleAddress(address, parsed)) {
            SG_LOG(zyn::ZYN_LOG_ERROR, "not a console address: %s", address.c_str());
            return false;
        }
        try {
            auto trust = std::make_unique<zyn::CConsoleTrust>();
            std::string error;
            if (!trust->Init(parsed, zyn::ConsoleSide::CONNECTING, credentials, error)) {
                SG_LOG(zyn::ZYN_LOG_ERROR, "no console link to %s: %s", address.c_str(),
                       error.c_str());
                return false;
            }
            // The callback holds a plain pointer to this channel, which is why the destructor
            // drops the link before anything else.
            next = std::make_shared<zyn::detail::CConsoleLink>(
                parsed, std::move(trust), OutboxForConsole(),
                [this](const zyn::ConsoleMessage& message) { ReceiveFromConsole(message); });
        } catch (const std::exception& error) {
            SG_LOG(zyn::ZYN_LOG_ERROR, "no console link: %s", error.what());
            return false;
        }
    }
    ReplaceConsole(std::move(next));
    return true;
}

void CMsgTransmit::ReplaceConsole(std::shared_ptr<zyn::detail::CConsoleLink> next)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The swap leaves the old link in next, to be released once the lock is gone.
        m_pConsole.swap(next);
    }
    // The old link joins its thread here, outside the lock its deliveries take.
    next.reset();
}

std::shared_ptr<zyn::detail::CConsoleOutbox> CMsgTransmit::OutboxForConsole()
{
    const std::string dir = AgentClientDir();
    zyn::OutboxLimits limits;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A new link to the same client directory takes over the existing outbox with the messages
        // still in it; only a changed directory brings a new one.
        if (m_pOutbox != nullptr && m_strOutboxDir == dir) {
            return m_pOutbox;
        }
        limits = m_outboxLimits;
    }
    // Opening a spool does file work, so it happens without the lock and does not hold up senders
    // or deliveries.
    auto outbox = std::make_shared<zyn::detail::CConsoleOutbox>(OpenSpool(dir), limits);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pOutbox = outbox;
    m_strOutboxDir = dir;
    return outbox;
}

void CMsgTransmit::SetOutboxLimits(const zyn::OutboxLimits& limits)
{
    std::shared_ptr<zyn::detail::CConsoleOutbox> outbox;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Remembered for an outbox made later; one that already exists is told below.
        m_outboxLimits = limits;
        outbox = m_pOutbox;
    }
    if (outbox != nullptr) {
        outbox->SetLimits(limits);
    }
}

std::size_t CMsgTransmit::KeptForConsole()
{
    std::shared_ptr<zyn::detail::CConsoleOutbox> outbox;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        outbox = m_pOutbox;
    }
    // The outbox outlives its link, so messages can still be counted here after the console was
    // removed.
    return outbox == nullptr ? 0 : outbox->Kept();
}

bool CMsgTransmit::IsConsoleConnected()
{
    std::shared_ptr<zyn::detail::CConsoleLink> console;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        console = m_pConsole;
    }
    return console != nullptr && console->IsConnected();
}

// Only a link whose console passed its trust's checks delivers here, so local messages reach
// the hub from the authenticated console alone.
void CMsgTransmit::ReceiveFromConsole(const zyn::ConsoleMessage& message)
{
    // Handlers run later on the delivery thread, whereas the hub is called right here on the
    // link's thread.
    if (message.channel == zyn::ConsoleChannel::SERVER) {
        Deliver(message.name, message.body);
        return;
    }
    if (!zyn::detail::PublishToLocalHub(IpcMsgInfo{message.name, message.body, kConsoleSender})) {
        SG_LOG(zyn::ZYN_LOG_ERROR, "local message %s dropped: no hub", message.name.c_str());
    }
}

void CMsgTransmit::Deliver(const std::string& name, const std::string& body)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The binding is taken from the thread that queues the message and travels with it,
        // because the handler runs on another thread.
        m_queue.push_back(QueuedMsg{name, body,
                                    std::make_shared<const zyn::detail::CSleepBinding>(
                                        zyn::detail::CSleepBinding::OfCallingThread())});
    }
    // Delivery thread, idle waiters and handler removal share this condition, so waking just one
    // could wake the wrong one.
    m_cond.notify_all();
}

bool CMsgTransmit::WaitIdle(unsigned int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The queue alone is not enough: a message has already left it while its handler runs.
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
    // Affects later registrations only; a handler already held under the name stays.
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
        // Tested before the queue, so messages still waiting at the stop are not delivered.
        if (m_bStop) {
            return;
        }
        const QueuedMsg message = std::move(m_queue.front());
        m_queue.pop_front();
        const auto found = m_handlers.find(message.name);
        // A message whose name has no handler has already left the queue and is dropped without a
        // log line.
        if (found != m_handlers.end()) {
            IProtocolHandler* handler = found->second;
            // Raised before the lock is released, so a removal cannot slip in between finding the
            // handler and calling it.
            m_bDelivering = true;
            lock.unlock();
            // With the lock free, the handler may itself call SendMsg or register handlers here
            // without deadlock.
            message.sleeps->Run([&] { handler->handler(message.body); });
            lock.lock();
            m_bDelivering = false;
        }
        // Also needed when no handler was found, since the queue may just have become empty for
        // WaitIdle.
        m_cond.notify_all();
    }
}

CMsgTransmit* GetMsgTransmitInstance()
{
    // Comes before the static, so an unavailable channel is not built; one that exists already
    // keeps running and is just not handed out.
    if (!s_bMsgTransmitAvailable.load()) {
        return nullptr;
    }
    // Built on first use; its delivery thread is joined when the process exits.
    static CMsgTransmit s_channel;
    return &s_channel;
}

bool SetConsoleAddress(const std::string& address, const zyn::ConsoleCredentials& credentials)
{
    CMsgTransmit* channel = GetMsgTransmitInstance();
    return channel != nullptr && channel->UseConsole(address, credentials);
}

void SetConsoleOutboxLimits(const zyn::OutboxLimits& limits)
{
    CMsgTransmit* channel = GetMsgTransmitInstance();
    if (channel != nullptr) {
        channel->SetOutboxLimits(limits);
    }
}

namespace zyn {
namespace test {

void SetMsgTransmitAvailable(bool available)
{
    s_bMsgTransmitAvailable.store(available);
}

}  // namespace test
}  // namespace zyn
