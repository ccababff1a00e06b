/*
 * Answers questions about the running process and its disk: last error, executable path, free
 * space, and whether the disk counts as full. The path and disk queries look at a test override
 * before asking the system. IsDiskFull builds on GetSelfDiskFreeSpace, so a forced free-space
 * figure decides it too, unless the full state is itself forced.
 */
#include "ToolUtil.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "HostOverrides.h"
#include "HostTestControl.h"

namespace zyn {
namespace {

constexpr char kSelfExeLink[] = "/proc/self/exe";
constexpr char kSeparator = '/';
// 32 MiB, or 33554432 bytes; a disk with exactly that much left does not yet count as full.
constexpr uint64_t kDiskFullThreshold = 32ULL * 1024 * 1024;
constexpr int kTerminateStatus = 1;

std::string ReadSelfExe()
{
    char buffer[PATH_MAX];
    const ssize_t length = readlink(kSelfExeLink, buffer, sizeof(buffer));
    // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete and is dropped.
    return length > 0 && static_cast<std::size_t>(length) < sizeof(buffer)
               ? std::string(buffer, static_cast<std::size_t>(length))
               : std::string();
}

}  // namespace

namespace detail {

CHostOverride<std::string>& ApplicationFilePathOverride()
{
    static CHostOverride<std::string> s_override;
    return s_override;
}

CHostOverride<DiskFreeValue>& DiskFreeOverride()
{
    static CHostOverride<DiskFreeValue> s_override;
    return s_override;
}

CHostOverride<DiskFullValue>& DiskFullOverride()
{
    static CHostOverride<DiskFullValue> s_override;
    return s_override;
}

}  // namespace detail

int CToolUtil::GetLastErrorCode()
{
    // Meaningful only straight after the failed call and on the same thread, since later calls may
    // change errno.
    return errno;
}

void CToolUtil::Terminate()
{
    // Ends the process at once: no atexit handlers, no static destructors, no flushing of stdio
    // buffers.
    _exit(kTerminateStatus);
}

std::string CToolUtil::GetApplicationFilePath()
{
    std::string path;
    return detail::ApplicationFilePathOverride().Get(path) ? path : ReadSelfExe();
}

std::string CToolUtil::GetApplicationDirPath()
{
    return GetFileDirPath(GetApplicationFilePath());
}

std::string CToolUtil::GetFileDirPath(const std::string& path)
{
    const std::size_t slash = path.rfind(kSeparator);
    // "/opt/app/tool" gives "/opt/app", without the trailing slash; "tool" and "/tool" both give
    // an empty string.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool CToolUtil::GetSelfDiskFreeSpace(uint64_t& freeBytes, uint64_t* totalBytes,
                                     const std::string& path)
{
    detail::DiskFreeValue forced;
    if (detail::DiskFreeOverride().Get(forced)) {
        // A forced result fills the outputs even when its ok is false, whereas a failed
        // measurement leaves them untouched.
        freeBytes = forced.freeBytes;
        if (totalBytes != nullptr) {
            *totalBytes = forced.freeBytes;  // a test describes the free space only
        }
        return forced.ok;
    }
    const std::string where = path.empty() ? GetApplicationDirPath() : path;
    struct statvfs info {};
    // `where` is still empty when no path was given and the executable's directory is unknown.
    if (where.empty() || statvfs(where.c_str(), &info) != 0) {
        return false;
    }
    // f_bavail: what an unprivileged writer can still use, the root reserve excluded.
    freeBytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    if (totalBytes != nullptr) {
        *totalBytes = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    }
    return true;
}

bool CToolUtil::IsDiskFull(bool& full)
{
    detail::DiskFullValue forced;
    if (detail::DiskFullOverride().Get(forced)) {
        full = forced.full;
        return forced.ok;
    }
    uint64_t freeBytes = 0;
    // The empty path selects the file system that holds the executable. On failure `full` keeps
    // the caller's value.
    if (!GetSelfDiskFreeSpace(freeBytes, nullptr, std::string())) {
        return false;
    }
    full = freeBytes < kDiskFullThreshold;
    return true;
}

namespace test {

void SetApplicationFilePath(const std::string& path)
{
    detail::ApplicationFilePathOverride().Set(path);
}

void SetDiskFreeSpace(uint64_t freeBytes, bool ok)
{
    detail::DiskFreeOverride().Set(detail::DiskFreeValue{freeBytes, ok});
}

void MeasureDiskFreeSpace()
{
    // Drops the forced figure so that later calls measure again; a forced full state stays in
    // place.
    detail::DiskFreeOverride().Reset();
}

void SetDiskFull(bool full, bool ok)
{
    detail::DiskFullOverride().Set(detail::DiskFullValue{full, ok});
}

}  // namespace test
}  // namespace zyn
