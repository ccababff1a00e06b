#include "LocalHub.h"

#include <mutex>

namespace zyn {
namespace detail {

namespace {

struct LocalHubSlot {
    std::mutex mutex;
    CIpc* hub = nullptr;  // guarded by mutex
};

LocalHubSlot& Slot()
{
    // Never destroyed: a console thread may publish while static objects go.
    static LocalHubSlot* s_pSlot = new LocalHubSlot();
    return *s_pSlot;
}

}  // namespace

void AttachLocalHub(CIpc* hub)
{
    LocalHubSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.hub = hub;
}

void DetachLocalHub(CIpc* hub)
{
    LocalHubSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.hub == hub) {
        slot.hub = nullptr;
    }
}

// Publishing only queues, so holding the slot across it is short; it keeps the hub from
// going away half-way.
bool PublishToLocalHub(const IpcMsgInfo& message)
{
    LocalHubSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.hub == nullptr) {
        return false;
    }
    slot.hub->Publish(message);
    return true;
}

}  // namespace detail
}  // namespace zyn
