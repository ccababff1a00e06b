/*
 * Finds a BPF map by name among the maps that the loader's programs use, and updates one entry of
 * a map from a forked child. The search goes from program id to map ids to map name, opening a
 * descriptor for each object and closing it once its info is read. The child reports the kernel's
 * answer through its exit status.
 */
#include "LoaderMaps.h"

#include <linux/bpf.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sgtest {

namespace {

constexpr std::size_t kMaxMapsPerProgram = 64;
constexpr int kNoChild = -1;

int Bpf(int command, bpf_attr& attr)
{
    return static_cast<int>(syscall(__NR_bpf, command, &attr, sizeof(attr)));
}

int FdById(int command, uint32_t id)
{
    bpf_attr attr;
    // The kernel rejects a bpf_attr whose unused bytes are not zero, so the whole union is cleared
    // before each call.
    std::memset(&attr, 0, sizeof(attr));
    if (command == BPF_PROG_GET_FD_BY_ID) {
        attr.prog_id = id;
    } else {
        attr.map_id = id;
    }
    return Bpf(command, attr);
}

template <typename Info>
bool ReadInfo(int fd, Info& info)
{
    bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.info.bpf_fd = static_cast<__u32>(fd);
    attr.info.info_len = sizeof(info);
    attr.info.info = reinterpret_cast<__u64>(&info);
    return Bpf(BPF_OBJ_GET_INFO_BY_FD, attr) == 0;
}

std::vector<uint32_t> MapsOfProgram(uint32_t programId)
{
    std::vector<uint32_t> maps(kMaxMapsPerProgram);
    const int fd = FdById(BPF_PROG_GET_FD_BY_ID, programId);
    if (fd < 0) {
        return {};
    }
    bpf_prog_info info;
    std::memset(&info, 0, sizeof(info));
    // nr_map_ids goes in as the room in the array and comes back as the program's real count,
    // hence the min below: 3 maps give 3 ids, 70 give the first 64.
    info.nr_map_ids = static_cast<__u32>(maps.size());
    info.map_ids = reinterpret_cast<__u64>(maps.data());
    const bool read = ReadInfo(fd, info);
    close(fd);
    maps.resize(read ? std::min<std::size_t>(info.nr_map_ids, maps.size()) : 0);
    return maps;
}

bool MapHasName(uint32_t mapId, const std::string& name)
{
    const int fd = FdById(BPF_MAP_GET_FD_BY_ID, mapId);
    if (fd < 0) {
        return false;
    }
    bpf_map_info info;
    std::memset(&info, 0, sizeof(info));
    // The kernel keeps at most 15 characters of a map name, so a longer name never matches.
    const bool named = ReadInfo(fd, info) && name == info.name;
    close(fd);
    return named;
}

[[noreturn]] void WriteMap(uint32_t mapId, const void* key, const void* value)
{
    const int fd = FdById(BPF_MAP_GET_FD_BY_ID, mapId);
    if (fd < 0) {
        _exit(errno);
    }
    bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.map_fd = static_cast<__u32>(fd);
    attr.key = reinterpret_cast<__u64>(key);
    attr.value = reinterpret_cast<__u64>(value);
    attr.flags = BPF_ANY;
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(Bpf(BPF_MAP_UPDATE_ELEM, attr) == 0 ? 0 : errno);
}

}  // namespace

uint32_t FindLoaderMap(const secguard_ebpf_status& status, const std::string& name)
{
    for (uint32_t index = 0; index < status.program_count; ++index) {
        for (const uint32_t mapId : MapsOfProgram(status.program_ids[index])) {
            if (MapHasName(mapId, name)) {
                return mapId;
            }
        }
    }
    // The kernel gives no map the id 0, so it can stand for "not found".
    return 0;
}

int WriteMapFromAnotherProcess(uint32_t mapId, const void* key, const void* value)
{
    const pid_t writer = fork();
    // After fork the child has its own copy of the memory, so key and value stay valid there.
    // WriteMap does not return, which keeps the child out of the parent's code below.
    if (writer == 0) {
        WriteMap(mapId, key, value);
    }
    int status = 0;
    if (writer < 0 || waitpid(writer, &status, 0) != writer || !WIFEXITED(status)) {
        return kNoChild;
    }
    return WEXITSTATUS(status);
}

}  // namespace sgtest
