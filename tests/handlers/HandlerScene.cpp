/*
 * Builds the surroundings for a handler test and takes them down again, with helpers to deliver a
 * message, read the driver's status commands and check conditions in a child process. Protection
 * state, switch, configuration store and message channel are shared by the whole process, so the
 * destructor resets them for the next test.
 */
#include "HandlerScene.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "kernel/DriverSecGuard.h"
#include "state/Singleton.h"

namespace sgtest {

HandlerScene::HandlerScene() : HandlerScene(Options()) {}

HandlerScene::HandlerScene(const Options& options) : m_pConfig(CSingleton<CConfig>::NewInstance())
{
    if (options.driverLoaded) {
        m_emu.ListDriver();
    }
    if (options.worker) {
        m_pWorker = std::make_unique<ScopedWorker>();
    }
    SetSelfGuardState(options.state);
    SetSelfGuardSwitch(options.serverSwitch);
    GetMsgTransmitInstance()->ClearSentMessages();
    // This comes last so that driver calls made during the setup do not count as the handler's.
    m_emu->ClearCalls();
}

HandlerScene::~HandlerScene()
{
    // The worker goes before the driver guard and the configuration store, so it does not outlive
    // them.
    m_pWorker.reset();
    RemoveDriverSecGuard();
    CSingleton<CConfig>::RemoveInstance();
    GetMsgTransmitInstance()->ClearSentMessages();
    SetSelfGuardState(SELF_GUARD_STATE_INIT);
    SetSelfGuardSwitch(true);
}

std::vector<unsigned long> HandlerScene::StatusCommands()
{
    std::vector<unsigned long> statuses;
    for (const quorvane::DriverCall& call : m_emu->Calls(quorvane::CallKind::IOCTL)) {
        if (call.command == quorvane::CMD_SET_STATUS) {
            statuses.push_back(call.argument);
        }
    }
    return statuses;
}

void HandlerScene::DeliverAndWait(const std::string& name, const std::string& body)
{
    CMsgTransmit* channel = GetMsgTransmitInstance();
    ASSERT_NE(channel, nullptr);
    channel->Deliver(name, body);
    // A fatal assertion leaves this function alone; the calling test carries on.
    ASSERT_TRUE(channel->WaitIdle(kDeliveryTimeoutMs)) << name << " not handled in time";
}

std::string NestedArrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

void RequireInChild(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "failed: %s\n", what);
        // _exit skips destructors and exit handlers, so the child ends at once with this code.
        _exit(kChildFailed);
    }
}

HandlerScene::Options WithoutWorker()
{
    HandlerScene::Options options;
    options.worker = false;
    return options;
}

HandlerScene::Options StartingIn(SELF_GUARD_STATE state)
{
    HandlerScene::Options options;
    options.state = state;
    return options;
}

}  // namespace sgtest
