// Kernel event records as the Quorvane driver hands them out: the input is cut into 1088-byte
// records (the last one filled up with zeros), each queued in the emulated driver and fetched
// through the device by the guard loop's step, which admits it under the per-type budget and
// reports it. The acting processes are looked up in the scene's process table.
// Checked: every record is fetched once, and a record of a known type, and only such a one, is
// reported under its type's name, in order (the budget of open events is far off).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/AgentScene.h"
#include "common/FuzzCheck.h"
#include "common/GuardFetch.h"
#include "events/KernelEvent.h"

namespace {

constexpr std::size_t kMaxRecords = 4;
constexpr bool kKernelModule = true;
constexpr char kKernelModuleMode[] = "ko";

struct EventName {
    uint32_t type;
    const char* name;
};

// The driver's event codes and the names the server knows them by.
constexpr EventName kEventNames[] = {
    {1, "kill"},   {2, "ptrace"}, {3, "open"},   {5, "truncate"}, {6, "rename"},
    {7, "unlink"}, {8, "link"},   {11, "chmod"}, {12, "chattr"},
};

// The report a record should yield, if any.
void ExpectReport(const std::string& record, std::vector<std::string>& expected)
{
    uint32_t type = 0;
    std::memcpy(&type, record.data() + offsetof(kernel_event_ex, type), sizeof(type));
    for (const EventName& event : kEventNames) {
        if (event.type == type) {
            expected.push_back(event.name);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sgfuzz::AgentScene scene(sgfuzz::AgentScene::InstalledIn(SELF_GUARD_STATE_ON));
    std::size_t records = 0;
    std::vector<std::string> expected;
    for (std::size_t at = 0; at < size && records < kMaxRecords; at += KERNEL_EVENT_SIZE) {
        std::string record(KERNEL_EVENT_SIZE, '\0');
        std::copy_n(data + at, std::min<std::size_t>(KERNEL_EVENT_SIZE, size - at), record.begin());
        sgfuzz::Require(scene.Driver().PushEvent(record.data(), record.size()),
                        "the driver queues the record");
        ExpectReport(record, expected);
        ++records;
    }
    const std::size_t fetched = sgfuzz::FetchEvents(kKernelModule, records);
    sgfuzz::Require(fetched == records, "every queued record is fetched once");
    sgfuzz::Require(sgfuzz::SentEventTypes(kKernelModuleMode) == expected,
                    "each record of a known type reported under its name");
    return 0;
}
