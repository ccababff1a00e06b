/*
 * Picks a uid that nothing on the machine uses and turns a forked child into that user. The search
 * over the account database and /proc runs once, and its result is kept for later calls. The child
 * then gives up root through raw system calls, while the test side opens the directories above a
 * program so the new user can reach it. Taking another identity needs root, so callers ask
 * CanActAsOtherUser first.
 */
#include "common/OtherUser.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

namespace sgtest {

namespace {

// Above the ranges distributions hand out to accounts, below the overflow uid.
constexpr uid_t kFirstCandidateUid = 61000;
constexpr uid_t kLastCandidateUid = 65000;
constexpr char kUidLine[] = "Uid:";

// Every uid some running process has, as real or effective user.
std::set<uid_t> UidsInUse()
{
    std::set<uid_t> uids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        // A process that ends during the walk leaves a file that does not open, and the read loop
        // below then takes nothing from it.
        std::ifstream status(entry.path() / "status");
        std::string field;
        while (status >> field) {
            if (field == kUidLine) {
                unsigned long real = 0;
                unsigned long effective = 0;
                status >> real >> effective;
                uids.insert(static_cast<uid_t>(real));
                uids.insert(static_cast<uid_t>(effective));
                break;
            }
        }
    }
    return uids;
}

uid_t FindUnusedUid()
{
    const std::set<uid_t> inUse = UidsInUse();
    for (uid_t uid = kFirstCandidateUid; uid <= kLastCandidateUid; ++uid) {
        if (getpwuid(uid) == nullptr && inUse.count(uid) == 0) {
            return uid;
        }
    }
    ADD_FAILURE() << "no unused uid between " << kFirstCandidateUid << " and " << kLastCandidateUid;
    // The test has already failed here; the caller still gets an unprivileged uid instead of 0.
    return kLastCandidateUid;
}

}  // namespace

bool CanActAsOtherUser()
{
    return geteuid() == 0;
}

uid_t UnusedUid()
{
    static const uid_t s_uid = FindUnusedUid();
    return s_uid;
}

bool BecomeUser(uid_t uid)
{
    // Groups and gid change while the process is still root, since the kernel would refuse them
    // after the uid is gone. Setting the saved ids too leaves no way back.
    return syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setresgid, uid, uid, uid) == 0 &&
           syscall(SYS_setresuid, uid, uid, uid) == 0;
}

void OpenPathToOthers(const std::string& path)
{
    // For /tmp/a/prog this visits /tmp/a and /tmp, then stops at the root; a relative path ends at
    // the empty parent.
    for (std::filesystem::path dir = std::filesystem::path(path).parent_path();
         dir != dir.root_path() && !dir.empty(); dir = dir.parent_path()) {
        struct stat info {};
        ASSERT_EQ(stat(dir.c_str(), &info), 0) << dir;
        if ((info.st_mode & S_IXOTH) == 0) {
            // The mask keeps the sticky and set-id bits along with the permissions, so 0700
            // becomes 0701.
            ASSERT_EQ(chmod(dir.c_str(), (info.st_mode & 07777) | S_IXOTH), 0) << dir;
        }
    }
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), (info.st_mode & 07777) | S_IROTH | S_IXOTH), 0) << path;
}

}  // namespace sgtest
