#pragma once

#include <json/value.h>

#include <string>

#include "events/KernelEvent.h"
#include "state/Export.h"

// Turns one kernel event record into the JSON report the management server expects and sends
// it. Stateless: one instance lives in the guard main object and runs on the guard thread.
class SG_EXPORT CDriverEventHandler {
public:
    // True when the channel accepted the report, or when the host has no channel (nothing is
    // sent then); false for an unknown event type or a refused send.
    bool KernEventHandler(const kernel_event_ex* event, bool kernelMode) noexcept;

    // The keys every report carries, except "kernelMode", "type" and "desc".
    void ParseEventCommonInfo(Json::Value& report, const kernel_event_ex* event);

    // Each sets "type", "desc" and the keys of its event type.
    void ParseKillEvent(Json::Value& report, const kernel_event_ex* event);
    void ParsePtraceEvent(Json::Value& report, const kernel_event_ex* event);
    void ParseOpenEvent(Json::Value& report, const kernel_event_ex* event);
    void ParseTruncateEvent(Json::Value& report, const kernel_event_ex* event);
    void ParseRenameEvent(Json::Value& report, const kernel_event_ex* event);
    void ParseUnlinkEvent(Json::Value& report, const kernel_event_ex* event);
    void ParseLinkEvent(Json::Value& report, const kernel_event_ex* event);
    void ParseChmodEvent(Json::Value& report, const kernel_event_ex* event);
    void ParseChattrEvent(Json::Value& report, const kernel_event_ex* event);

    // The executable path of a target process, or the producer's short name when the process
    // now running under `pid` is gone or is not the one the producer saw.
    std::string PathFromPid(int pid, const char* comm);

private:
    void ParseTargetProcess(Json::Value& report, const kernel_event_ex* event);
};
