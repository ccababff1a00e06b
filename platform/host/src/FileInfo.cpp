#include "FileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace zyn {

CFileInfo::CFileInfo(const std::string& path) : m_strPath(path) {}

bool CFileInfo::exists() const
{
    struct stat info {};
    return stat(m_strPath.c_str(), &info) == 0;
}

CDateTime CFileInfo::GetFileCreateTime() const
{
    struct statx info {};
    if (statx(AT_FDCWD, m_strPath.c_str(), 0, STATX_BTIME | STATX_CTIME, &info) != 0) {
        struct stat fallback {};
        // Kernels before statx report no birth time at all.
        return CDateTime(
            errno == ENOSYS && stat(m_strPath.c_str(), &fallback) == 0 ? fallback.st_ctime : 0);
    }
    // Not every file system records a birth time; the mask tells whether this one did.
    const statx_timestamp& stamp =
        (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_ctime;
    return CDateTime(static_cast<time_t>(stamp.tv_sec));
}

}  // namespace zyn
