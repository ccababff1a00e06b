#pragma once

// Counts system calls exactly, by tracing a child process with ptrace: the child runs the
// body, which brackets each measured part between two calls of MarkSyscallWindow(); every
// system call the child's thread enters between the two marks is counted, nothing else.

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace sgbench {

struct SyscallWindow {
    uint64_t total = 0;
    std::map<long, uint64_t> byNumber;
};

struct CountedRun {
    bool ok = false;
    std::vector<SyscallWindow> windows;
    // What the body returned, handed back from the child.
    std::vector<uint64_t> values;
};

// Opens or closes a window; to be called by the body only.
void MarkSyscallWindow();
CountedRun CountSyscalls(const std::function<std::vector<uint64_t>()>& body);

}  // namespace sgbench
