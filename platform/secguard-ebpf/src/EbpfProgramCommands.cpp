/*
 * Applies run-time commands to the maps of the loaded eBPF object and keeps the loader's own copy
 * in step. A public command takes m_commandMutex once and holds it to its end; the private helpers
 * do not lock, since locking a std::mutex twice in one thread is undefined. Paths become file keys
 * first, and the keys go into the map. Changes to the safe processes end with a task scan, which
 * brings the set of members up to date.
 */
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "EbpfProgram.h"
#include "FileIdentity.h"
#include "platform/host/src/UniqueFd.h"

namespace {

constexpr __u32 kConfigKey = 0;
constexpr __u8 kPresent = 1;
// A second pass finds the members whose ancestor the first one met later.
constexpr int kTreeScans = 2;
// The scan writes nothing; a read only drives it.
constexpr std::size_t kScanReadSize = 64;

int Canonicalize(const std::string& path, std::string& canonical)
{
    // With a null buffer realpath allocates the result, so free must release it. The path must
    // exist, otherwise this yields -ENOENT.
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
    std::lock_guard<std::mutex> lock(m_commandMutex);
    // The copy changes first because WriteConfig sends the whole struct, including the current
    // generation.
    m_config.status = enable ? 1 : 0;
    return WriteConfig();
}

int CEbpfProgram::WriteConfig()
{
    return bpf_map_update_elem(m_nConfigFd, &kConfigKey, &m_config, BPF_ANY);
}

int CEbpfProgram::ReadConfig(quorvane_config& config) const
{
    return bpf_map_lookup_elem(m_nConfigFd, &kConfigKey, &config);
}

int CEbpfProgram::PutSafeFile(int mapFd, const quorvane_file_key& key)
{
    return bpf_map_update_elem(mapFd, &key, &kPresent, BPF_ANY);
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
    // An error may also come from the scan, when the path is already in the map and the list.
    return error != 0 ? error : ScanTasks();
}

// The set is built anew from the paths that remain: a new generation leaves every member of
// the old one out.
int CEbpfProgram::RemoveSafeProcess(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_commandMutex);
    int error = RemoveSafeFile(m_nSafeProcsFd, m_safeProcesses, path);
    if (error == 0) {
        // The generation moves on after the file has left the map and before the scan, so the scan
        // does not find the removed file there.
        ++m_config.generation;
        error = WriteConfig();
    }
    return error != 0 ? error : ScanTasks();
}

// Adding a path again takes its identity anew.
int CEbpfProgram::AddSafeFile(int mapFd, std::vector<SafeFile>& files, const std::string& path)
{
    SafeFile file{path, {}};
    std::string canonicalPath;
    int error = Canonicalize(path, canonicalPath);
    if (error == 0) {
        // The identity is taken before the old entry is touched, so a path that cannot be examined
        // leaves map and list as they were.
        error = GetFileIdentity(canonicalPath, file.key);
    }
    if (error != 0) {
        return error;
    }
    // If the file was replaced, say inode 10 by inode 20, this drops the key with 10 before the
    // one with 20 goes in. -ENOENT just means there was nothing to drop.
    error = RemoveSafeFile(mapFd, files, path);
    if (error != 0 && error != -ENOENT) {
        return error;
    }
    error = PutSafeFile(mapFd, file.key);
    if (error == 0) {
        files.push_back(file);
    }
    return error;
}

// The file stays in the map while another path still names it.
int CEbpfProgram::RemoveSafeFile(int mapFd, std::vector<SafeFile>& files, const std::string& path)
{
    // Matches the text as the command gave it, not the canonical path, so removal works without
    // the file.
    const auto found = std::find_if(files.begin(), files.end(),
                                    [&path](const SafeFile& file) { return file.path == path; });
    if (found == files.end()) {
        return -ENOENT;
    }
    // Copied because erase invalidates the iterator.
    const quorvane_file_key key = found->key;
    files.erase(found);
    // With two hard links to one file listed, removing the first keeps the key and removing the
    // second deletes it.
    const bool stillNamed = std::any_of(files.begin(), files.end(), [&key](const SafeFile& file) {
        return SameFile(file.key, key);
    });
    return stillNamed ? 0 : bpf_map_delete_elem(mapFd, &key);
}

int CEbpfProgram::ScanTasks()
{
    for (int scan = 0; scan < kTreeScans; ++scan) {
        // Each pass needs a new iterator, as one read to its end does not start over.
        const zyn::detail::CUniqueFd iterator(bpf_iter_create(bpf_link__fd(m_pScanLink)));
        if (!iterator.Valid()) {
            return -errno;
        }
        char buffer[kScanReadSize];
        ssize_t length = 0;
        do {
            length = read(iterator.Get(), buffer, sizeof(buffer));
        } while (length > 0 || (length < 0 && errno == EINTR));
        if (length < 0) {
            return -errno;
        }
    }
    return 0;
}
