/*
 * Carries the module through its life for the host. The constructor makes the worker and the eBPF
 * manager, both of which StartWork then requires. StartWork has BringUp check the agent tree,
 * obtain the guard and the driver back-end, register the message handlers and start the guard. A
 * failed start and StopWork share DoStopWork, which takes the handlers off the channel before it
 * stops the guard. The two uninstall entry points end in the worker, one of them after a trust
 * check.
 */
#include "module/ModuleSelfGuard.h"

#include <exception>
#include <string>

#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/ServiceProtectFlag.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "guard/SelfGuardMain.h"
#include "handlers/ClientConfMsgForSelfGuardHandler.h"
#include "handlers/PluginClientConfigMsgHandler.h"
#include "handlers/SelfGuardCheckMsgHandler.h"
#include "install/AgentTreeCheck.h"
#include "kernel/DriverSecGuard.h"
#include "relaunch/LaunchPluginAfterRebootMsgHandler.h"
#include "worker/SelfGuardWorker.h"

namespace {

constexpr char kLogSource[] = "ModuleSelfGuard";

// Each instantiation has the same signature, whatever the handler type, so kHandlerRegistrations
// can hold it as a plain function pointer.
template <typename Handler>
std::unique_ptr<IProtocolHandler> CreateHandler()
{
    return std::make_unique<Handler>();
}

// May return null, so callers test the result before they rely on the manager.
CSecGuardEbpfMgr* EbpfMgr()
{
    return CSingleton<CSecGuardEbpfMgr>::GetInstance();
}

CSelfGuardWorker* Worker()
{
    return CSingleton<CSelfGuardWorker>::GetInstance();
}

// Made once per process; the manager then lives until the process ends.
void CreateEbpfMgr()
{
    if (EbpfMgr() != nullptr) {
        return;
    }
    CSecGuardEbpfMgr* mgr = CSingleton<CSecGuardEbpfMgr>::NewInstance();
    if (mgr == nullptr) {
        SG_LOG(SG_LOG_SEVERE, "create self guard mgr instance fail");
        return;
    }
    // The result of Init is dropped: a manager whose Init reports a failure still counts as made,
    // and what is checked afterwards is that the instance exists.
    static_cast<void>(mgr->Init());
    if (EbpfMgr() == nullptr) {
        SG_LOG(SG_LOG_SEVERE, "create self guard loader instance fail");
    }
}

// Edge work of the host's entry points: a failure is logged and answered with false.
template <typename Body>
bool RunForHost(const char* operation, Body body) noexcept
{
    // A false from the body passes through without a log line here. Bodies must throw nothing but
    // types derived from std::exception: the function is noexcept, so anything else ends the
    // process.
    try {
        return body();
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_SEVERE, "%s fail: %s", operation, error.what());
        return false;
    }
}

// Uses Worker() unchecked, so callers test it for null first. The outcome is logged on success
// too, and any code other than SELF_GUARD_ERR_SUCCESS becomes false.
bool UninstallFor(bool force)
{
    std::string errorText;
    const SELF_GUARD_ERROR code = Worker()->UninstallSelfGuard(errorText, force);
    SG_LOG(SG_LOG_ERROR, "uninstall self guard error code is %u, error is %s",
           static_cast<unsigned>(code), errorText.c_str());
    return code == SELF_GUARD_ERR_SUCCESS;
}

// Missing instances are refused before the trust question is asked; the forced removal is reached
// only when IsTrustUninstall agrees.
bool UninstallTrusted()
{
    if (EbpfMgr() == nullptr) {
        SG_LOG(SG_LOG_SEVERE, "get self guard mgr or loader fail while uninstall");
        return false;
    }
    if (GetDriverSecGuard() == nullptr || Worker() == nullptr) {
        SG_LOG(SG_LOG_SEVERE, "create self guard instance fail");
        return false;
    }
    if (!IsTrustUninstall()) {
        SG_LOG(SG_LOG_ERROR, "please uninstall self guard or ostrum in ostrum console");
        return false;
    }
    return UninstallFor(true);
}

}  // namespace

// Registered strictly in this order, and taken down in it.
const CModuleSelfGuard::HandlerRegistration CModuleSelfGuard::kHandlerRegistrations[] = {
    {kPluginClientConfigMsg, &CModuleSelfGuard::m_pPluginClientConfigHandler,
     &CreateHandler<CPluginClientConfigMsgHandler>},
    {kCheckMsg, &CModuleSelfGuard::m_pCheckHandler, &CreateHandler<CSelfGuardCheckMsgHandler>},
    {kPushClientConfMsg, &CModuleSelfGuard::m_pClientConfHandler,
     &CreateHandler<CClientConfMsgForSelfGuardHandler>},
    {kResetPluginLaunchCountMsg, &CModuleSelfGuard::m_pResetLaunchCountHandler,
     &CreateHandler<CLaunchPluginAfterRebootMsgHandler>},
};

// Edge: called by the host; nothing escapes.
CModuleSelfGuard::CModuleSelfGuard() : m_bWork(false)
{
    // An exception here still leaves a constructed object; StartWork then refuses for as long as
    // the manager or the worker is missing.
    try {
        static_cast<void>(CSingleton<CSelfGuardWorker>::NewInstance());
        CreateEbpfMgr();
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_SEVERE, "self guard module made incomplete: %s", error.what());
    }
    if (EbpfMgr() == nullptr) {
        SG_LOG(SG_LOG_SEVERE, "get self guard loader instance fail");
    }
}

// Edge: called by the host; nothing escapes.
CModuleSelfGuard::~CModuleSelfGuard()
{
    static_cast<void>(StopWork());
    CSingleton<CSelfGuardWorker>::RemoveInstance();
}

// Stays true after a stop that failed, since StopWork clears the flag only once DoStopWork
// succeeds.
bool CModuleSelfGuard::IsWork() noexcept
{
    return m_bWork;
}

// Edge: called by the host; nothing escapes.
bool CModuleSelfGuard::StartWork() noexcept
{
    return RunForHost("start self guard module", [this] {
        if (EbpfMgr() == nullptr) {
            SG_LOG(SG_LOG_SEVERE, "get self guard mgr or loader fail");
            return false;
        }
        // A repeated start does nothing and answers true; without this the handlers would be
        // created and registered a second time.
        if (m_bWork) {
            return true;
        }
        if (Worker() == nullptr) {
            SG_LOG(SG_LOG_SEVERE, "create self guard instance fail");
            return false;
        }
        // A start that fails half-way, also through an error, is torn down again.
        m_bWork = RunForHost("start self guard module", [this] { return BringUp(); });
        // The inner RunForHost turns an exception from BringUp into false, so control still
        // reaches this teardown; with the outer one alone it would be skipped. DoStopWork is
        // called directly because StopWork does nothing while m_bWork is false.
        if (!m_bWork && !DoStopWork()) {
            SG_LOG(SG_LOG_SEVERE, "stop self guard module fail when init");
        }
        return m_bWork;
    });
}

bool CModuleSelfGuard::BringUp()
{
    // Reported, not refused: the agent still protects what it can.
    static_cast<void>(CheckAgentTree());
    CSelfGuardMain* guard = CSingleton<CSelfGuardMain>::NewInstance();
    if (guard == nullptr) {
        SG_LOG(SG_LOG_SEVERE, "create self guard main instance fail");
        return false;
    }
    if (GetDriverSecGuard() == nullptr) {
        SG_LOG(SG_LOG_SEVERE, "create self guard driver instance fail");
        return false;
    }
    // Handlers come first, and a refused registration keeps the guard from starting. DoStopWork
    // may therefore call Stop on a guard whose Start never ran.
    return RegisterHandlers() && guard->Start();
}

bool CModuleSelfGuard::RegisterHandlers()
{
    CMsgTransmit* channel = GetMsgTransmitInstance();
    for (const HandlerRegistration& registration : kHandlerRegistrations) {
        HandlerPtr& handler = this->*registration.member;
        // The member owns the handler before the channel gets the raw pointer, so a failure leaves
        // it where DoStopWork finds it. If the third registration is refused, two handlers are
        // registered, the third exists unregistered and the fourth is still null.
        handler = registration.create();
        if (channel == nullptr || !channel->AddProtocolHandler(registration.name, handler.get())) {
            SG_LOG(SG_LOG_SEVERE, "AddProtocolHandler fail for %s", registration.name);
            return false;
        }
    }
    return true;
}

// Edge: called by the host; nothing escapes.
bool CModuleSelfGuard::StopWork() noexcept
{
    return RunForHost("stop self guard module", [this] {
        // A module that is not working skips the teardown and gets true; a failed teardown keeps
        // m_bWork set, so a later call tries again.
        if (m_bWork && DoStopWork()) {
            m_bWork = false;
        }
        return !m_bWork;
    });
}

bool CModuleSelfGuard::DoStopWork()
{
    CMsgTransmit* channel = GetMsgTransmitInstance();
    for (const HandlerRegistration& registration : kHandlerRegistrations) {
        HandlerPtr& handler = this->*registration.member;
        // Null when a start ended before this entry, or when an earlier teardown already released
        // the handler.
        if (handler == nullptr) {
            continue;
        }
        // Once this returns the channel no longer calls the handler, so it may go.
        if (channel != nullptr) {
            channel->RemoveProtocolHandler(registration.name, handler.get());
        }
        handler.reset();
    }
    CSelfGuardMain* guard = CSingleton<CSelfGuardMain>::GetInstance();
    // No guard was ever made, for example because BringUp failed to create it, so there is nothing
    // left to stop.
    if (guard == nullptr) {
        return true;
    }
    // When Stop fails, the driver back-end object is kept. A second call finds the handlers
    // already null and goes straight on to the guard.
    const bool stopped = guard->Stop();
    if (stopped) {
        RemoveDriverSecGuard();
    }
    return stopped;
}

bool CModuleSelfGuard::DisableServiceProtectFroUpdate() noexcept
{
    return DisableServiceProtect();
}

// Edge: called by the agent's uninstall program; nothing escapes.
bool CModuleSelfGuard::UninstallSelfGuardForUninstall() noexcept
{
    return RunForHost("uninstall self guard", [] {
        if (Worker() == nullptr) {
            SG_LOG(SG_LOG_SEVERE, "create self guard instance fail");
            return false;
        }
        // Passes force as false, unlike UninstallTrusted, which forces the removal once the trust
        // check has agreed.
        return UninstallFor(false);
    });
}

// Edge: called on behalf of an uninstall request; nothing escapes.
bool CModuleSelfGuard::StartSelfGuardModuleForUninstall() noexcept
{
    return RunForHost("uninstall self guard", [] { return UninstallTrusted(); });
}
