#include "BpfObjectInfo.h"

#include <bpf/bpf.h>
#include <bpf/libbpf_version.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "platform/host/src/UniqueFd.h"

namespace {

// Far more than any program of this kind uses; a program beyond it still counts when the map
// is among the first ones.
constexpr std::size_t kMaxMapsPerProgram = 64;
// A foreign loader cannot keep the search going for ever.
constexpr int kMaxProgramsSearched = 65536;

// Newer libbpf names the call after the kind of object it describes.
template <typename Info>
int ReadInfo(int fd, Info& info)
{
    __u32 length = sizeof(info);
#if LIBBPF_MAJOR_VERSION > 1 || LIBBPF_MINOR_VERSION >= 2
    if constexpr (std::is_same_v<Info, bpf_prog_info>) {
        return bpf_prog_get_info_by_fd(fd, &info, &length);
    } else {
        return bpf_map_get_info_by_fd(fd, &info, &length);
    }
#else
    return bpf_obj_get_info_by_fd(fd, &info, &length);
#endif
}

// The program's info, its name with it, when it uses the map.
bool UsesMap(int programFd, uint32_t mapId, bpf_prog_info& info)
{
    std::vector<__u32> mapIds(kMaxMapsPerProgram);
    std::memset(&info, 0, sizeof(info));
    info.nr_map_ids = static_cast<__u32>(mapIds.size());
    info.map_ids = reinterpret_cast<__u64>(mapIds.data());
    if (ReadInfo(programFd, info) != 0) {
        return false;
    }
    const std::size_t count = std::min<std::size_t>(info.nr_map_ids, mapIds.size());
    return std::find(mapIds.begin(), mapIds.begin() + static_cast<std::ptrdiff_t>(count), mapId) !=
           mapIds.begin() + static_cast<std::ptrdiff_t>(count);
}

}  // namespace

int ReadObjectInfo(int fd, bpf_prog_info& info)
{
    std::memset(&info, 0, sizeof(info));
    return ReadInfo(fd, info);
}

int ReadObjectInfo(int fd, bpf_map_info& info)
{
    std::memset(&info, 0, sizeof(info));
    return ReadInfo(fd, info);
}

std::vector<std::string> ProgramsUsingMap(uint32_t mapId)
{
    std::vector<std::string> programs;
    __u32 id = 0;
    for (int searched = 0; searched < kMaxProgramsSearched; ++searched) {
        if (bpf_prog_get_next_id(id, &id) != 0) {
            break;
        }
        const zyn::detail::CUniqueFd fd(bpf_prog_get_fd_by_id(id));
        bpf_prog_info info;
        if (fd.Valid() && UsesMap(fd.Get(), mapId, info)) {
            programs.push_back(std::to_string(id) + " " + info.name);
        }
    }
    return programs;
}
