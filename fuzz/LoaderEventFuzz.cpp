// Event records of the eBPF loader library: the input is cut into 640-byte records (the last one
// filled up with zeros), each handed to the callback the module registers with the library, then
// fetched from the eBPF back-end's queue by the guard loop's step and reported. The processes'
// executables are the links proc/<pid>/exe of the system root.
// Checked: the queue is left empty, and every signal record, and only such a one, is reported as
// a kill.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "EbpfLoader.h"
#include "common/AgentScene.h"
#include "common/FuzzCheck.h"
#include "common/GuardFetch.h"
#include "ebpf/EbpfTestSupport.h"
#include "ebpf/SecGuardEbpfMgr.h"

namespace {

constexpr std::size_t kMaxRecords = 8;
constexpr bool kKernelModule = false;
constexpr char kEbpfMode[] = "ebpf";
constexpr char kKillReport[] = "kill";

struct ExeLink {
    int pid;
    const char* target;
};

constexpr ExeLink kExeLinks[] = {
    {sgfuzz::kShellPid, "/usr/bin/bash"},
    {sgfuzz::kForeignPid, "\\??\\C:\\Program Files\\tool\xff.exe"},
    {sgfuzz::kAgentPid, "/opt/ostrum/bin/Braxell"},
};

void MakeExeLinks(const sgfuzz::AgentScene& scene)
{
    for (const ExeLink& link : kExeLinks) {
        sgtest::Symlink(link.target, scene.Root() / ("/proc/" + std::to_string(link.pid) + "/exe"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sgfuzz::AgentScene scene;
    MakeExeLinks(scene);
    const sgtest::ScopedEbpfMgr ebpf;
    std::size_t records = 0;
    std::vector<std::string> expected;
    for (std::size_t at = 0; at < size && records < kMaxRecords; at += sizeof(ebpf_loader_event)) {
        ebpf_loader_event record;
        std::memset(&record, 0, sizeof(record));
        std::memcpy(&record, data + at, std::min(sizeof(record), size - at));
        CSecGuardEbpfMgr::OnEbpfEvent(&record);
        if (record.kind == LOADER_EVENT_SIGNAL) {
            expected.push_back(kKillReport);
        }
        ++records;
    }
    const std::size_t fetched = sgfuzz::FetchEvents(kKernelModule, records);
    // The queue lives for the process: an input must leave it empty.
    sgfuzz::Require(fetched <= records, "no more records fetched than delivered");
    kernel_event_ex left;
    unsigned int error = 0;
    sgfuzz::Require(!ebpf->GetEvent(&left, error), "every delivered record is fetched");
    sgfuzz::Require(sgfuzz::SentEventTypes(kEbpfMode) == expected,
                    "every signal record reported as a kill");
    return 0;
}
