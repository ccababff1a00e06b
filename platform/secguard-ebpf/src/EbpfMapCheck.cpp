/*
 * Compares the config map and the two safe file maps in the kernel with the copies the loader
 * holds, and puts the loader's state back where they differ. The loader's copies count as right,
 * so a difference is taken as another's change. The event reader asks for this between its passes
 * and logs each change returned.
 */
#include <bpf/bpf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "BpfObjectInfo.h"
#include "EbpfProgram.h"
#include "FileIdentity.h"

namespace {

// Far beyond the map's own size: entries others keep adding cannot hold the check.
constexpr int kMaxKeysRead = 4096;

// 0 stands for a map whose info could not be read; the change is still reported.
uint32_t MapId(int fd)
{
    bpf_map_info info;
    return ReadObjectInfo(fd, info) == 0 ? info.id : 0;
}

std::string DescribeConfig(const quorvane_config& config)
{
    return "status " + std::to_string(config.status) + " generation " +
           std::to_string(config.generation);
}

std::string DescribeFile(const quorvane_file_key& key)
{
    return "inode " + std::to_string(key.ino) + " device " + std::to_string(key.dev);
}

std::vector<quorvane_file_key> ReadKeys(int mapFd)
{
    std::vector<quorvane_file_key> keys;
    quorvane_file_key key;
    // A null key asks for the first entry, after that the last key read asks for its successor.
    // Any error ends the walk like the end of the map.
    while (keys.size() < static_cast<std::size_t>(kMaxKeysRead) &&
           bpf_map_get_next_key(mapFd, keys.empty() ? nullptr : &keys.back(), &key) == 0) {
        keys.push_back(key);
    }
    return keys;
}

}  // namespace

std::vector<CEbpfProgram::MapChange> CEbpfProgram::CheckMaps()
{
    std::vector<MapChange> changes;
    // Held over all three checks, so a holder of the same mutex cannot change the expected state
    // between comparison and repair.
    std::lock_guard<std::mutex> lock(m_commandMutex);
    CheckConfig(changes);
    CheckSafeFiles(QUORVANE_MAP_SAFE_PROCS, m_nSafeProcsFd, m_safeProcesses, changes);
    CheckSafeFiles(QUORVANE_MAP_SAFE_PATHS, m_nSafePathsFd, m_safePaths, changes);
    return changes;
}

void CEbpfProgram::CheckConfig(std::vector<MapChange>& changes)
{
    quorvane_config found;
    std::memset(&found, 0, sizeof(found));
    const bool read = ReadConfig(found) == 0;
    if (read && std::memcmp(&found, &m_config, sizeof(found)) == 0) {
        return;
    }
    // The result is dropped: if the write fails, the difference remains and the next check reports
    // it again.
    static_cast<void>(WriteConfig());
    changes.push_back({QUORVANE_MAP_CONFIG, MapId(m_nConfigFd),
                       (read ? DescribeConfig(found) : std::string("unreadable")) + ", set " +
                           DescribeConfig(m_config)});
}

// Entries others removed come back, entries others added go.
void CEbpfProgram::CheckSafeFiles(const char* name, int mapFd, const std::vector<SafeFile>& files,
                                  std::vector<MapChange>& changes)
{
    // Keys are gathered before anything is deleted, since the walk needs its last key still
    // present to continue. With A and B expected and B and C found, A is written back, C is
    // deleted, and two changes are reported.
    const std::vector<quorvane_file_key> found = ReadKeys(mapFd);
    for (const SafeFile& file : files) {
        const bool present = std::any_of(found.begin(), found.end(), [&file](const auto& key) {
            return SameFile(key, file.key);
        });
        if (!present) {
            static_cast<void>(PutSafeFile(mapFd, file.key));
            changes.push_back(
                {name, MapId(mapFd), DescribeFile(file.key) + " (" + file.path + ") removed"});
        }
    }
    for (const quorvane_file_key& key : found) {
        const bool set = std::any_of(files.begin(), files.end(), [&key](const SafeFile& file) {
            return SameFile(key, file.key);
        });
        if (!set) {
            static_cast<void>(bpf_map_delete_elem(mapFd, &key));
            changes.push_back({name, MapId(mapFd), DescribeFile(key) + " added"});
        }
    }
}
