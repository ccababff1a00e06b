#pragma once

#include <string>

#include "state/Export.h"
#include "worker/SelfGuardWorker.h"

// Names the driver removal shares with the migration away from the old driver program.
// Seen in a task's kernel stack inside the driver while the driver is being unloaded.
inline constexpr char kDriverUnhookKeyword[] = "filter_unhook";
// The agent daemon's executable name: an owner path holding it is this agent's.
inline constexpr char kAgentDaemonName[] = "Braxell";
// The one argument that asks an uninstall program to unload the driver.
inline constexpr char kStopDriverArgument[] = "--stopdriver";

// Removal through the uninstall program: started detached, then watched for at most 1 s plus
// three checks 3 s apart until the module has left the kernel's module list.
SG_EXPORT SELF_GUARD_ERROR DoUninstallDriverByCmd(std::string& errorText);

// Starts exactly the open program file `programFd`, known as `program`, with one argument,
// detached: never a child the agent has to reap, with
// default signal dispositions, an empty signal mask and no inherited descriptors beyond the
// standard three, in the cgroup of `cgroupTaskFile` when it names one. The agent's own signal
// dispositions stay as they are. True when the program was started; an exec failure is false.
SG_EXPORT bool ExecuteProcess(int programFd, const std::string& program,
                              const std::string& argument, const std::string& cgroupTaskFile);

// May the driver be removed now? 0 = yes; otherwise the refusal, with nothing touched.
SG_EXPORT SELF_GUARD_ERROR CheckUninstalling(std::string& errorText);

// Some task's kernel stack shows an unload of the driver in progress.
SG_EXPORT bool IsStackContainDriverUninstall();

// 0 when no task's kernel stack runs inside the driver; 127 when one does, 128 when it hangs
// in an unload.
SG_EXPORT SELF_GUARD_ERROR IsStackContainDriver(std::string& errorText);

// Removes the protection install directory with everything in it; 114 when it stays.
SELF_GUARD_ERROR RemoveSelfGuardInstallDir(std::string& errorText);
