#include "RecordPin.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "BpfObjectInfo.h"
#include "LoaderLog.h"
#include "ProcFiles.h"
#include "platform/host/src/UniqueFd.h"

namespace {

constexpr char kLogSource[] = "RecordPin";

constexpr char kBpfFsPath[] = "/sys/fs/bpf";
constexpr char kBpfFsType[] = "bpf";
constexpr char kBpfFsOptions[] = "mode=0700";
constexpr char kPinDir[] = "/sys/fs/bpf/quorvane";
constexpr mode_t kPinDirMode = 0700;
constexpr char kBootIdPath[] = "/proc/sys/kernel/random/boot_id";
constexpr std::size_t kBootIdLimit = 64;
constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

uint64_t HashText(const std::string& text)
{
    uint64_t hash = kFnvOffset;
    for (const char character : text) {
        hash = (hash ^ static_cast<unsigned char>(character)) * kFnvPrime;
    }
    return hash;
}

bool IsBpfFs(const char* path)
{
    struct statfs info;
    return statfs(path, &info) == 0 && info.f_type == BPF_FS_MAGIC;
}

// Loaders starting at once must not mount it twice, the second hiding the first one's pins:
// they take turns on the directory below the mount point.
int MountBpfFs()
{
    const zyn::detail::CUniqueFd mountPoint(open(kBpfFsPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mountPoint.Valid()) {
        return -errno;
    }
    if (flock(mountPoint.Get(), LOCK_EX) != 0) {
        return -errno;
    }
    if (IsBpfFs(kBpfFsPath)) {
        return 0;
    }
    if (mount(kBpfFsType, kBpfFsPath, kBpfFsType, 0, kBpfFsOptions) != 0) {
        return -errno;
    }
    SG_LOG(SG_LOG_INFO, "bpf file system mounted on %s", kBpfFsPath);
    return 0;
}

int ReadBootId(std::string& bootId)
{
    const int error = ReadProcFile(kBootIdPath, kBootIdLimit, bootId);
    if (error != 0) {
        return error;
    }
    bootId.resize(std::strcspn(bootId.c_str(), "\n"));
    return bootId.empty() ? -ENODATA : 0;
}

// Loaders of other agents make and remove the shared pin directory too: one of them removing it
// between another's mkdir and pin would fail that pin, so both steps take turns on the mount.
class CPinDirTurn {
public:
    CPinDirTurn() : m_mount(open(kBpfFsPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        m_bHeld = m_mount.Valid() && flock(m_mount.Get(), LOCK_EX) == 0;
    }

    bool Held() const { return m_bHeld; }

private:
    zyn::detail::CUniqueFd m_mount;
    bool m_bHeld = false;
};

int PreparePath(const std::string& objectPath, std::string& path)
{
    int error = IsBpfFs(kBpfFsPath) ? 0 : MountBpfFs();
    std::string bootId;
    if (error == 0) {
        error = ReadBootId(bootId);
    }
    if (error != 0) {
        return error;
    }
    char name[sizeof(kPinDir) + 128];
    std::snprintf(name, sizeof(name), "%s/%s-%016" PRIx64, kPinDir, bootId.c_str(),
                  HashText(objectPath));
    path = name;
    return 0;
}

// An earlier ring buffer the map can take over: of the same kind and size.
bool Fits(int fd, const bpf_map* map)
{
    bpf_map_info info;
    return ReadObjectInfo(fd, info) == 0 && info.type == bpf_map__type(map) &&
           info.max_entries == bpf_map__max_entries(map);
}

}  // namespace

CRecordPin::CRecordPin(const std::string& objectPath)
{
    const int error = PreparePath(objectPath, m_strPath);
    if (error != 0) {
        m_strPath.clear();
        SG_LOG(SG_LOG_ERROR, "records are not kept across runs: %s", std::strerror(-error));
    }
}

int CRecordPin::Reuse(bpf_map* map)
{
    if (m_strPath.empty()) {
        return 0;
    }
    const zyn::detail::CUniqueFd fd(bpf_obj_get(m_strPath.c_str()));
    if (!fd.Valid()) {
        return 0;
    }
    if (!Fits(fd.Get(), map)) {
        SG_LOG(SG_LOG_ERROR, "kept records dropped: %s does not fit this program",
               m_strPath.c_str());
        Remove();
        return 0;
    }
    const int error = bpf_map__reuse_fd(map, fd.Get());
    m_bPinned = error == 0;
    return error;
}

void CRecordPin::Pin(bpf_map* map)
{
    if (m_strPath.empty() || m_bPinned) {
        return;
    }
    const CPinDirTurn turn;
    if (!turn.Held() || (mkdir(kPinDir, kPinDirMode) != 0 && errno != EEXIST) ||
        bpf_obj_pin(bpf_map__fd(map), m_strPath.c_str()) != 0) {
        SG_LOG(SG_LOG_ERROR, "records are not kept across runs: %s: %s", m_strPath.c_str(),
               std::strerror(errno));
        return;
    }
    m_bPinned = true;
}

void CRecordPin::Remove()
{
    if (m_strPath.empty()) {
        return;
    }
    const CPinDirTurn turn;
    if (!turn.Held() || (unlink(m_strPath.c_str()) != 0 && errno != ENOENT)) {
        return;
    }
    m_bPinned = false;
    // The directory goes with the last pin in it; another agent's pins keep it.
    static_cast<void>(rmdir(kPinDir));
}
