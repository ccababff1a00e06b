#pragma once

#include <linux/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuorvaneEbpfMaps.h"

struct bpf_link;
struct bpf_object;

// The loaded and attached eBPF object of one run, and the commands that change its maps.
// Every kernel object goes with it: nothing is pinned, so nothing outlives the process either.
class CEbpfProgram {
public:
    // Loads and attaches the object file, refusing as well where the kernel lets BPF LSM
    // programs load; null with a negative error after logging why.
    static std::shared_ptr<CEbpfProgram> Start(const std::string& objectPath, int& error);
    ~CEbpfProgram();

    CEbpfProgram(const CEbpfProgram&) = delete;
    CEbpfProgram& operator=(const CEbpfProgram&) = delete;

    bool Refusing() const { return m_bRefusing; }
    int EventsFd() const { return m_nEventsFd; }
    const std::vector<uint32_t>& ProgramIds() const { return m_programIds; }
    // Summed over every CPU; 0 when the counter cannot be read.
    uint64_t Counter(quorvane_counter counter) const;

    // Each 0, or a negative errno.
    int SetStatus(bool enable);
    int AddSafePath(const std::string& path);
    int RemoveSafePath(const std::string& path);
    int AddSafeProcess(const std::string& path);
    int RemoveSafeProcess(const std::string& path);

private:
    // A path as the command named it, with the identity it had then: a removal must still
    // find a file that has gone since.
    struct SafeFile {
        std::string path;
        std::string canonicalPath;
        quorvane_file_key key;
    };

    explicit CEbpfProgram(bpf_object* object);
    // Null with a negative error; `refuse` also loads the BPF LSM programs.
    static std::unique_ptr<CEbpfProgram> TryStart(const std::string& objectPath, bool refuse,
                                                  int& error);
    int Attach(bool refuse);
    int FindMaps();
    void ReadProgramIds();

    static int AddSafeFile(int mapFd, std::vector<SafeFile>& files, const std::string& path);
    static int RemoveSafeFile(int mapFd, std::vector<SafeFile>& files, const std::string& path);
    // Puts the processes running under a safe process path, and their descendants, in the set.
    int AddRunningTree();
    int ClearMembers();

    bpf_object* m_pObject;
    std::vector<bpf_link*> m_links;
    bool m_bRefusing;
    int m_nConfigFd;
    int m_nMembersFd;
    int m_nSafeProcsFd;
    int m_nSafePathsFd;
    int m_nEventsFd;
    int m_nCountersFd;
    std::vector<uint32_t> m_programIds;

    // Commands change a map and its list together, one command at a time.
    std::mutex m_commandMutex;
    std::vector<SafeFile> m_safeProcesses;  // guarded by m_commandMutex
    std::vector<SafeFile> m_safePaths;      // guarded by m_commandMutex
};
