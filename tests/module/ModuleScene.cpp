/*
 * Puts a module into a prepared install scene and speaks to it as the host does. Each delivery
 * waits until the channel or hub is idle, so what a handler does itself is visible on return,
 * whereas work left to the guard thread has to be polled for. The module must be started before
 * its handlers can receive anything, and released from start-up before it runs tasks.
 */
#include "ModuleScene.h"

#include <gtest/gtest.h>

#include "AlgorithmUtil.h"
#include "HostScene.h"
#include "MsgTransmit.h"
#include "OstrumPathInfo.h"
#include "guard/SelfGuardMain.h"
#include "module/ModuleSelfGuard.h"
#include "state/SelfGuardState.h"

namespace sgtest {

namespace {

constexpr unsigned int kDeliveryPatienceMs = 30000;
constexpr char kClientDirName[] = "/client";

// The command must be complete JSON text, since it is spliced in unquoted before the whole
// parameter is encoded. An index of 7 yields the object task-7 and the trace id trace-7.
std::string CheckMessage(const std::string& cmdIdx, const std::string& command)
{
    const std::string param =
        zyn::CAlgorithmUtil::toBase64(R"({"check_info": {"--quorvane-config": )" + command + "}}");
    return R"({"check": "rtap", "cmd_idx": ")" + cmdIdx +
           R"(", "view_type": "--quorvane-config", "view_object": "task-)" + cmdIdx +
           R"(", "view_param": ")" + param + R"(", "traceId": "trace-)" + cmdIdx + R"("})";
}

}  // namespace

ModuleScene::ModuleScene() : install(), m_pHub(CSingleton<CIpc>::NewInstance())
{
    MakeDirs(ClientDir());
    CSingleton<zyn::COstrumPathInfo>::GetInstance()->SetOstrumClientPath(ClientDir());
    install.download.agent.WriteModuleConfig(install.download.ini);
}

ModuleScene::~ModuleScene()
{
    // The stop comes first so that the guard thread ends while the hub and the install scene still
    // stand; that member is destroyed only after this body.
    if (m_pModule) {
        EXPECT_TRUE(m_pModule->StopWork());
        m_pModule.reset();
    }
    // The guard object outlives the module in a host; here it goes with the scene.
    CSingleton<CSelfGuardMain>::RemoveInstance();
    CSingleton<CIpc>::RemoveInstance();
}

CModuleSelfGuard& ModuleScene::Module()
{
    if (!m_pModule) {
        m_pModule = std::make_unique<CModuleSelfGuard>();
    }
    return *m_pModule;
}

std::string ModuleScene::ClientDir() const
{
    return install.download.agent.RootDir() + kClientDirName;
}

void ModuleScene::DeliverServerMessage(const std::string& name, const std::string& body) const
{
    CMsgTransmit* channel = GetMsgTransmitInstance();
    channel->Deliver(name, body);
    EXPECT_TRUE(channel->WaitIdle(kDeliveryPatienceMs)) << name;
}

void ModuleScene::PublishLocalMessage(const std::string& name, const std::string& body) const
{
    m_pHub->Publish({name, body, "test"});
    EXPECT_TRUE(m_pHub->WaitIdle(kDeliveryPatienceMs)) << name;
}

void ModuleScene::DeliverClientConf(const std::string& conf) const
{
    DeliverServerMessage("T_MSG_PUSH_CLIENT_CONF", R"({"client_conf": )" + conf + "}");
}

void ModuleScene::ReleaseStartUp() const
{
    DeliverClientConf("{}");
    // An idle channel shows only that the message was handled. The guard thread still has to
    // notice the configuration and finish its start-up, which this flag tells.
    EXPECT_TRUE(WaitUntil([] { return OldQuorvaneIsUninstall(); }));
}

void ModuleScene::DeliverCheckTask(const std::string& cmdIdx, const std::string& command) const
{
    DeliverServerMessage("T_MSG_CHECK", CheckMessage(cmdIdx, command));
}

bool ModuleScene::InstallThroughTask(const std::string& cmdIdx) const
{
    // Counting from before the delivery catches a result that arrives before the wait begins and
    // ignores those of earlier tasks: with 2 already sent, it waits for a third. True means
    // answered, not succeeded.
    const std::size_t before = SentMessages(kTaskResultMessage).size();
    DeliverCheckTask(cmdIdx, R"({"cmdType": "install", "version": "1", "kernelGray": true})");
    return WaitUntil([before] { return SentMessages(kTaskResultMessage).size() > before; });
}

void ModuleScene::DeliverPluginSwitch(const std::string& enabled) const
{
    DeliverServerMessage(
        "T_MSG_PLUGIN_CLIENT_CONFIG",
        R"({"pluginName": "quorvane", "config": {"sec_guard_enabled": ")" + enabled + R"("}})");
}

}  // namespace sgtest
