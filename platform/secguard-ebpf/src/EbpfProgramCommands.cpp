#include <bpf/bpf.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "EbpfProgram.h"
#include "FileIdentity.h"
#include "ProcessTreeScan.h"

namespace {

constexpr __u32 kConfigKey = 0;
constexpr __u8 kPresent = 1;
// A second look finds the children forked while the first one was being entered.
constexpr int kTreeScans = 2;
// Members the kernel side adds while the set is cleared cannot keep the clearing going.
constexpr int kMaxMembersCleared = 4 * 16384;

int Canonicalize(const std::string& path, std::string& canonical)
{
    const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                               std::free);
    if (!resolved) {
        return -errno;
    }
    canonical = resolved.get();
    return 0;
}

}  // namespace

int CEbpfProgram::SetStatus(bool enable)
{
    quorvane_config config;
    std::memset(&config, 0, sizeof(config));
    config.status = enable ? 1 : 0;
    return bpf_map_update_elem(m_nConfigFd, &kConfigKey, &config, BPF_ANY);
}

int CEbpfProgram::AddSafePath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_commandMutex);
    return AddSafeFile(m_nSafePathsFd, m_safePaths, path);
}

int CEbpfProgram::RemoveSafePath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_commandMutex);
    return RemoveSafeFile(m_nSafePathsFd, m_safePaths, path);
}

int CEbpfProgram::AddSafeProcess(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_commandMutex);
    const int error = AddSafeFile(m_nSafeProcsFd, m_safeProcesses, path);
    return error != 0 ? error : AddRunningTree();
}

// The set is built anew from the paths that remain.
int CEbpfProgram::RemoveSafeProcess(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_commandMutex);
    int error = RemoveSafeFile(m_nSafeProcsFd, m_safeProcesses, path);
    if (error == 0) {
        error = ClearMembers();
    }
    return error != 0 ? error : AddRunningTree();
}

// Adding a path again takes its identity anew.
int CEbpfProgram::AddSafeFile(int mapFd, std::vector<SafeFile>& files, const std::string& path)
{
    SafeFile file{path, std::string(), {}};
    int error = Canonicalize(path, file.canonicalPath);
    if (error == 0) {
        error = GetFileIdentity(file.canonicalPath, file.key);
    }
    if (error != 0) {
        return error;
    }
    error = RemoveSafeFile(mapFd, files, path);
    if (error != 0 && error != -ENOENT) {
        return error;
    }
    error = bpf_map_update_elem(mapFd, &file.key, &kPresent, BPF_ANY);
    if (error == 0) {
        files.push_back(file);
    }
    return error;
}

// The file stays in the map while another path still names it.
int CEbpfProgram::RemoveSafeFile(int mapFd, std::vector<SafeFile>& files, const std::string& path)
{
    const auto found = std::find_if(files.begin(), files.end(),
                                    [&path](const SafeFile& file) { return file.path == path; });
    if (found == files.end()) {
        return -ENOENT;
    }
    const quorvane_file_key key = found->key;
    files.erase(found);
    const bool stillNamed = std::any_of(files.begin(), files.end(), [&key](const SafeFile& file) {
        return std::memcmp(&file.key, &key, sizeof(key)) == 0;
    });
    return stillNamed ? 0 : bpf_map_delete_elem(mapFd, &key);
}

int CEbpfProgram::AddRunningTree()
{
    std::vector<std::string> directories;
    for (const SafeFile& file : m_safeProcesses) {
        directories.push_back(file.canonicalPath);
    }
    for (int scan = 0; scan < kTreeScans; ++scan) {
        for (const ScannedProcess& process : FindProcessTree(directories)) {
            const __u32 pid = process.pid;
            const quorvane_member member{process.start};
            const int error = bpf_map_update_elem(m_nMembersFd, &pid, &member, BPF_ANY);
            if (error != 0) {
                return error;
            }
        }
    }
    return 0;
}

int CEbpfProgram::ClearMembers()
{
    __u32 pid = 0;
    for (int cleared = 0; cleared < kMaxMembersCleared; ++cleared) {
        if (bpf_map_get_next_key(m_nMembersFd, nullptr, &pid) != 0) {
            return 0;
        }
        const int error = bpf_map_delete_elem(m_nMembersFd, &pid);
        if (error != 0 && error != -ENOENT) {
            return error;
        }
    }
    return -EAGAIN;
}
