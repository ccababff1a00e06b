#pragma once

#include <sys/types.h>

#include <string>

namespace sgtest {

// Why a case that acts as a second user is skipped: only root can become one.
constexpr char kNeedsRootForOtherUser[] =
    "needs root to run a process as another user (this test runs unprivileged)";

bool CanActAsOtherUser();

// A uid that no account names and no running process uses, the same for the whole test
// process.
uid_t UnusedUid();

// In a forked child: become `uid`, with the group of the same number and no supplementary
// groups. Raw system calls only, so it is safe after a fork of a process with threads; the
// child has one thread, which the calls change. False when the kernel refuses.
bool BecomeUser(uid_t uid);

// Lets every user search each directory above `path` and read and run `path` itself, so a
// process of another user can start the program there (a temporary directory is made for its
// owner only).
void OpenPathToOthers(const std::string& path);

}  // namespace sgtest
