#include "relaunch/GetPanicTime.h"

#include <sys/stat.h>

#include "FileInfo.h"
#include "MtIntf.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/SystemRoot.h"
#include "TimeUtil.h"

namespace {

constexpr char kLogSource[] = "GetPanicTime";

// One directory per kernel crash dump.
constexpr char kCrashDir[] = "/var/crash";
constexpr char kPanicCounter[] = "panic";
constexpr long kPanicWindowSeconds = 86400;
constexpr uid_t kRootUid = 0;

// Only the kernel's crash tools, running as root, leave a dump; the crash folder is writable by
// every user on many systems, so a directory (or a link to one) anybody else made is no panic.
bool IsRootOwnedDirectory(const std::string& path)
{
    struct stat entry {};
    return ::lstat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode) && entry.st_uid == kRootUid;
}

}  // namespace

WalkDirContextForNewestDir::WalkDirContextForNewestDir() : m_nNewestTime(0) {}

WalkDirContextForNewestDir::~WalkDirContextForNewestDir() = default;

bool IsPanicToday()
{
    std::string newestDir;
    const long panicTime = GetNewestDir(GetSystemRootPath(kCrashDir), newestDir);
    const long now = zyn::CTimeUtil::GetCurrentTime();
    return CheckPanicTime(now, panicTime);
}

long GetNewestDir(const std::string& dir, std::string& newestDir)
{
    WalkDirContextForNewestDir context;
    // A directory that cannot be walked leaves the context as it was: no panic.
    static_cast<void>(WalkDir(dir, OnFindNewestDirCallback, &context, WALK_TYPE_DIR));
    newestDir = context.m_strNewestDir;
    return context.m_nNewestTime;
}

bool OnFindNewestDirCallback(const std::string& dir, const std::string& name,
                             WalkDirContext* context, WalkType /*type*/)
{
    auto* newest = dynamic_cast<WalkDirContextForNewestDir*>(context);
    if (newest == nullptr) {
        return true;
    }
    const std::string path = dir + "/" + name;
    if (!IsRootOwnedDirectory(path)) {
        return true;
    }
    const int64_t created = zyn::CFileInfo(path).GetFileCreateTime().ToTime_t();
    if (created > newest->m_nNewestTime) {
        newest->m_nNewestTime = created;
        newest->m_strNewestDir = path;
    }
    return true;
}

bool CheckPanicTime(long now, long panicTime)
{
    long elapsed = 0;
    // A difference too large to represent is far more than a day.
    const bool recent = panicTime > now || (!__builtin_sub_overflow(now, panicTime, &elapsed) &&
                                            elapsed < kPanicWindowSeconds);
    if (!recent) {
        return false;
    }
    SG_LOG(SG_LOG_ERROR, "os panic time is %u", static_cast<uint32_t>(panicTime));
    CMtIntf::AddExceptonInfo(kPanicCounter, panicTime, false, true);
    return true;
}
