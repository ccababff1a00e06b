// Kernel event records as the Quorvane driver hands them out: the input is cut into 1088-byte
// records (the last one filled up with zeros), each queued in the emulated driver and fetched
// through the device by the guard loop's step, which admits it under the per-type budget and
// reports it. The acting processes are looked up in the scene's process table.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/AgentScene.h"
#include "common/FuzzCheck.h"
#include "common/GuardFetch.h"
#include "events/KernelEvent.h"

namespace {

constexpr std::size_t kMaxRecords = 4;
constexpr bool kKernelModule = true;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sgfuzz::AgentScene scene(sgfuzz::AgentScene::InstalledIn(SELF_GUARD_STATE_ON));
    std::size_t records = 0;
    for (std::size_t at = 0; at < size && records < kMaxRecords; at += KERNEL_EVENT_SIZE) {
        std::string record(KERNEL_EVENT_SIZE, '\0');
        std::copy_n(data + at, std::min<std::size_t>(KERNEL_EVENT_SIZE, size - at), record.begin());
        sgfuzz::Require(scene.Driver().PushEvent(record.data(), record.size()),
                        "the driver queues the record");
        ++records;
    }
    const std::size_t fetched = sgfuzz::FetchEvents(kKernelModule, records);
    sgfuzz::Require(fetched == records, "every queued record is fetched once");
    return 0;
}
