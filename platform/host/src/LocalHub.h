#pragma once

// Where messages the console sends for the agent's local hub go: the hub registered last.

#include "Ipc.h"

namespace zyn {
namespace detail {

void AttachLocalHub(CIpc* hub);
// Once this returns, no console message reaches the hub any more.
void DetachLocalHub(CIpc* hub);
// False when no hub is attached.
bool PublishToLocalHub(const IpcMsgInfo& message);

}  // namespace detail
}  // namespace zyn
