#pragma once

#include <cstdint>
#include <string>

#include "SecGuardEbpfStatus.h"

namespace sgtest {

// The id of the loader's map `name`, found through its programs; 0 when none has it.
uint32_t FindLoaderMap(const secguard_ebpf_status& status, const std::string& name);

// Writes one entry of the map from a process of its own, as an intruder with bpftool would;
// 0, or the errno the kernel answered.
int WriteMapFromAnotherProcess(uint32_t mapId, const void* key, const void* value);

}  // namespace sgtest
