#include "FileIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "ProcFiles.h"

namespace {

constexpr char kMountInfoPath[] = "/proc/self/mountinfo";
// Generous for hosts with thousands of mounts.
constexpr std::size_t kMountInfoLimit = 16 * 1024 * 1024;
constexpr char kMountInfoPattern[] = "%llu %*u %u:%u";
constexpr int kMountInfoFields = 3;
// The kernel keeps 20 bits of minor number in a dev_t.
constexpr unsigned int kKernelMinorBits = 20;

__u32 KernelDevice(unsigned int major, unsigned int minor)
{
    return (major << kKernelMinorBits) | minor;
}

// The superblock's device of the mount: what stat reports can differ from it (btrfs
// subvolumes), what the mount table shows cannot.
int FindMountDevice(unsigned long long mountId, __u32& device)
{
    std::string table;
    const int error = ReadProcFile(kMountInfoPath, kMountInfoLimit, table);
    if (error != 0) {
        return error;
    }
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long long id = 0;
        unsigned int major = 0;
        unsigned int minor = 0;
        if (std::sscanf(line.c_str(), kMountInfoPattern, &id, &major, &minor) == kMountInfoFields &&
            id == mountId) {
            device = KernelDevice(major, minor);
            return 0;
        }
    }
    return -ENOENT;
}

}  // namespace

int GetFileIdentity(const std::string& path, quorvane_file_key& key)
{
    struct statx info;
    std::memset(&info, 0, sizeof(info));
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_MNT_ID, &info) !=
        0) {
        return -errno;
    }
    std::memset(&key, 0, sizeof(key));
    key.ino = info.stx_ino;
    // Kernels before 5.8 know no mount id; their stat device is the best there is.
    if ((info.stx_mask & STATX_MNT_ID) == 0) {
        key.dev = KernelDevice(info.stx_dev_major, info.stx_dev_minor);
        return 0;
    }
    return FindMountDevice(info.stx_mnt_id, key.dev);
}

bool SameFile(const quorvane_file_key& left, const quorvane_file_key& right)
{
    return std::memcmp(&left, &right, sizeof(left)) == 0;
}
