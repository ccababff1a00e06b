#pragma once

#include <sys/types.h>

#include <functional>

namespace sgtest {

// How a child ended: its exit code, the negated number of the signal that killed it, or
// kChildTimedOut when it outlived the wait and was killed.
constexpr int kChildPassed = 0;
constexpr int kChildFailed = 99;
constexpr int kChildTimedOut = -1000;

// Waits a bounded time for the child (signals arriving meanwhile are fine).
int WaitForChildEnd(pid_t pid);

// Runs `body` in a forked child: the place for cases that change the process's signal
// dispositions. The child prints its own failures and ends with kChildFailed after any.
int RunInChild(const std::function<void()>& body);
void ExpectPassesInChild(const std::function<void()>& body);

}  // namespace sgtest
