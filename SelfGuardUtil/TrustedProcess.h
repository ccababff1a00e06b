#pragma once

#include "ProcessUtil.h"

// A process counts for what the module decides (an old driver program to stop, a conflicting
// product to make way for) only when root runs it, or the agent's own user when the agent is
// not root: any other user chooses the name, the command line and the executable path of its
// own processes. Both the real and the effective user must be trusted, so a user running a
// set-user-ID program is not taken for its owner.
bool IsRunByTrustedUser(zyn::IProcessUtil& processes, int pid);
