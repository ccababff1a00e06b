#pragma once

#include <memory>

#include "ModuleBase.h"
#include "MsgTransmit.h"
#include "state/Export.h"
#include "state/Singleton.h"

// The object through which the agent drives the module: it owns the server message handlers,
// brings the guard thread up and down, and serves the agent's update and uninstall programs.
// The agent calls it from one control thread.
class SG_EXPORT CModuleSelfGuard : public IModuleBase, public CSingleton<CModuleSelfGuard> {
public:
    CModuleSelfGuard();

    bool IsWork() noexcept override;
    bool StartWork() noexcept override;
    bool StopWork() noexcept override;
    // Stops a module still working first: its handlers must leave the channel and its thread
    // end before the worker they call goes.
    ~CModuleSelfGuard() override;

    CModuleSelfGuard(const CModuleSelfGuard&) = delete;
    CModuleSelfGuard& operator=(const CModuleSelfGuard&) = delete;

    // Tears down what a start made: handlers, guard thread, kernel-module back-end object.
    bool DoStopWork();
    bool DisableServiceProtectFroUpdate() noexcept;
    // For the agent's uninstall program: removes protection; true on success.
    bool UninstallSelfGuardForUninstall() noexcept;
    // For an uninstall request: removes protection when the caller is trusted.
    bool StartSelfGuardModuleForUninstall() noexcept;

private:
    using HandlerPtr = std::unique_ptr<IProtocolHandler>;

    // One server message handler: its message, its member and how it is made.
    struct HandlerRegistration {
        const char* name;
        HandlerPtr CModuleSelfGuard::*member;
        HandlerPtr (*create)();
    };
    static const HandlerRegistration kHandlerRegistrations[];

    // The start's steps after the preconditions; true when the guard thread runs.
    bool BringUp();
    // False at the first registration the channel refuses.
    bool RegisterHandlers();

    bool m_bWork;
    // Owning; each is registered under its message while it exists.
    HandlerPtr m_pPluginClientConfigHandler;
    HandlerPtr m_pCheckHandler;
    HandlerPtr m_pClientConfHandler;
    HandlerPtr m_pResetLaunchCountHandler;
};

// True when the parent of this process is an executable inside the agent's root directory.
SG_EXPORT bool IsTrustUninstallApp();
// True when removal may proceed: the caller is trusted, or no agent update and no other agent
// daemon is running.
SG_EXPORT bool IsTrustUninstall();
