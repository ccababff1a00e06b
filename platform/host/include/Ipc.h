#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "ZynExport.h"
#include "state/Singleton.h"

namespace zyn {
namespace detail {
class CSleepBinding;
}  // namespace detail
}  // namespace zyn

// One local message of the agent's hub.
struct IpcMsgInfo {
    std::string strMsgName;
    std::string strMsgBody;
    std::string strSender;
};

// A client of the local hub; the hub calls IpcRecvMsg on its own delivery thread.
class ZYN_EXPORT CIpcClientPriIntf {
public:
    CIpcClientPriIntf();
    virtual ~CIpcClientPriIntf();
    virtual void IpcRecvMsg(const IpcMsgInfo& message);
    virtual void IpcRecvData(unsigned int type, const char* data, int length);

    uint64_t m_nClientId;
    uint32_t m_nClientType;
    bool m_bRegistered;
    std::string m_strClientName;
    uint32_t m_nReserved1;
    uint32_t m_nReserved2;
    uint32_t m_nReserved3;
};

// The agent's local message hub, reached through CSingleton<CIpc>::GetInstance(). Local
// messages from a console the process's channel talks to are published on the hub built last.
class ZYN_EXPORT CIpc : public CSingleton<CIpc> {
public:
    CIpc();
    ~CIpc() override;

    bool RegVirtualClient(CIpcClientPriIntf* client);
    // Subscribes the client to the message names in `messages`; `dataTypes` names raw data
    // channels. The flags ask for delivery of the client's own messages and for exclusivity.
    bool RegClientMsg(CIpcClientPriIntf* client, const std::set<std::string>& messages,
                      const std::set<std::string>& dataTypes, bool receiveOwn, bool exclusive);
    // Once this returns the client is never called again.
    void UnRegVirtualClient(CIpcClientPriIntf* client);

    // Host side: publish a message to its subscribers; wait until everything is delivered.
    void Publish(const IpcMsgInfo& message);
    bool WaitIdle(unsigned int timeoutMs);
    bool IsRegistered(CIpcClientPriIntf* client);

private:
    // A message waiting for its receivers, with the sleep recorders of the thread that
    // published it.
    struct QueuedMsg {
        IpcMsgInfo message;
        std::shared_ptr<const zyn::detail::CSleepBinding> sleeps;
    };

    void DeliveryLoop();

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<CIpcClientPriIntf*, std::set<std::string>> m_clients;
    std::deque<QueuedMsg> m_queue;
    bool m_bDelivering;
    bool m_bStop;
    std::thread::id m_deliveryThreadId;
    std::thread m_thread;
};
