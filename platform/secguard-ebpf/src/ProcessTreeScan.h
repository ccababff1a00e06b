#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ScannedProcess {
    uint32_t pid;
    uint64_t start;  // clock ticks since boot, as /proc/<pid>/stat counts
};

// The processes running now whose executable lies under one of `directories` (canonical
// paths), with all their descendants: the tree the kernel side tracks from here on.
std::vector<ScannedProcess> FindProcessTree(const std::vector<std::string>& directories);

// True when `path` is `directory` or lies under it; both canonical.
bool LiesUnder(const std::string& path, const std::string& directory);
