#pragma once

#include <string>

struct bpf_map;

// The ring buffer of records, pinned under the BPF file system so that records outlive the
// process reading them: the next run of the same object file takes the ring buffer over and
// delivers what the previous one did not. One pin per object file and boot.
class CRecordPin {
public:
    // Mounts the BPF file system where it is missing; an empty path when records cannot be kept.
    explicit CRecordPin(const std::string& objectPath);

    const std::string& Path() const { return m_strPath; }
    // Before the object loads: the map becomes the pinned ring buffer of an earlier run, when
    // there is one of its size. 0, or a negative errno.
    int Reuse(bpf_map* map);
    // After the object loaded: pins the map unless it already was.
    void Pin(bpf_map* map);
    // For good: the run was stopped.
    void Remove();

private:
    std::string m_strPath;
    bool m_bPinned = false;
};
