#pragma once

#include <cstdint>
#include <string>

#include "SelfGuardUtil/WalkDir.h"
#include "state/Export.h"

// State of one search for the newest crash dump directory.
class SG_EXPORT WalkDirContextForNewestDir : public WalkDirContext {
public:
    WalkDirContextForNewestDir();
    ~WalkDirContextForNewestDir() override;

    // Creation time (seconds since the epoch) and full path of the newest directory so far.
    int64_t m_nNewestTime;
    std::string m_strNewestDir;
};

// True when a crash dump directory under the system root's /var/crash was created less than a
// day ago by the host's clock, or lies in its future (the clock was set back).
SG_EXPORT bool IsPanicToday();
// Creation time of the newest directory directly inside `dir` that root owns (0 when there is
// none, or `dir` cannot be walked) and its full path through `newestDir`; among equal times
// the first one the walk reports is kept. Links to directories do not count.
SG_EXPORT long GetNewestDir(const std::string& dir, std::string& newestDir);
// Walk callback of GetNewestDir; always goes on.
SG_EXPORT bool OnFindNewestDirCallback(const std::string& dir, const std::string& name,
                                       WalkDirContext* context, WalkType type);
// True (logged and counted for the monitor) when `panicTime` is in the future of `now` or at
// most 86399 seconds before it.
SG_EXPORT bool CheckPanicTime(long now, long panicTime);
