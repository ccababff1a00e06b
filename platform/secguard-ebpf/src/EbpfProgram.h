#pragma once

#include <linux/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuorvaneEbpfMaps.h"
#include "RecordPin.h"

struct bpf_link;
struct bpf_map;
struct bpf_object;

// The loaded and attached eBPF object of one run, and the commands that change its maps. Every
// kernel object goes with it except the ring buffer of records, which stays pinned for the
// next run until a stop removes it.
class CEbpfProgram {
public:
    // A change found in one of the maps the loader sets, already undone.
    struct MapChange {
        std::string map;
        uint32_t mapId;
        std::string change;
    };

    // Loads and attaches the object file, refusing as well where the kernel lets BPF LSM
    // programs load; null with a negative error after logging why.
    static std::shared_ptr<CEbpfProgram> Start(const std::string& objectPath, int& error);
    ~CEbpfProgram();

    CEbpfProgram(const CEbpfProgram&) = delete;
    CEbpfProgram& operator=(const CEbpfProgram&) = delete;

    bool Refusing() const { return m_bRefusing; }
    bool NotesCalls() const { return m_bNotesCalls; }
    int EventsFd() const { return m_nEventsFd; }
    const std::vector<uint32_t>& ProgramIds() const { return m_programIds; }
    const std::string& RecordPinPath() const { return m_recordPin.Path(); }
    // Summed over every CPU; 0 when the counter cannot be read.
    uint64_t Counter(quorvane_counter counter) const;
    // The run was stopped: the records it leaves are not for a later one.
    void RemoveRecordPin() { m_recordPin.Remove(); }

    // Each 0, or a negative errno.
    int SetStatus(bool enable);
    int AddSafePath(const std::string& path);
    int RemoveSafePath(const std::string& path);
    int AddSafeProcess(const std::string& path);
    int RemoveSafeProcess(const std::string& path);

    // Compares the maps the loader sets with what it set, and puts back what others changed.
    std::vector<MapChange> CheckMaps();

private:
    // A path as the command named it, with the identity it had then: a removal must still
    // find a file that has gone since.
    struct SafeFile {
        std::string path;
        quorvane_file_key key;
    };

    CEbpfProgram(bpf_object* object, const CRecordPin& recordPin);
    // Null with a negative error; `refuse` also loads the BPF LSM programs.
    static std::unique_ptr<CEbpfProgram> TryStart(const std::string& objectPath,
                                                  const CRecordPin& recordPin, bool refuse,
                                                  int& error);
    void ChooseLsm(bool refuse);
    void ChooseCallNotes();
    int Load();
    int Attach(bool refuse);
    int FindMaps();
    int FreezeKernelMaps();
    void ReadProgramIds();

    static int AddSafeFile(int mapFd, std::vector<SafeFile>& files, const std::string& path);
    static int RemoveSafeFile(int mapFd, std::vector<SafeFile>& files, const std::string& path);
    // Runs the task scan: the agent, its descendants and the running protected tree.
    int ScanTasks();
    int WriteConfig();
    int ReadConfig(quorvane_config& config) const;
    static int PutSafeFile(int mapFd, const quorvane_file_key& key);
    void CheckConfig(std::vector<MapChange>& changes);
    void CheckSafeFiles(const char* name, int mapFd, const std::vector<SafeFile>& files,
                        std::vector<MapChange>& changes);

    bpf_object* m_pObject;
    CRecordPin m_recordPin;
    std::vector<bpf_link*> m_links;
    bpf_link* m_pScanLink;
    bool m_bRefusing;
    bool m_bNotesCalls;
    int m_nConfigFd;
    int m_nMembersFd;
    int m_nTrustedFd;
    int m_nAgentFd;
    int m_nCallsFd;
    int m_nCallCountFd;
    int m_nSafeProcsFd;
    int m_nSafePathsFd;
    int m_nEventsFd;
    int m_nCountersFd;
    std::vector<uint32_t> m_programIds;

    // Commands change a map and the loader's copy of it together, one command at a time; the
    // map check compares them under the same lock.
    std::mutex m_commandMutex;
    quorvane_config m_config;               // guarded by m_commandMutex
    std::vector<SafeFile> m_safeProcesses;  // guarded by m_commandMutex
    std::vector<SafeFile> m_safePaths;      // guarded by m_commandMutex
};
