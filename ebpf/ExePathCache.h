#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

// The executable paths of the latest senders of events, so a storm from one process reads its
// links once. A process is known by its id together with its second identifier (its start
// time), so a reused id is never given the paths of the process it replaces; an entry also
// ages out, because a process that executes another program keeps both.
class CExePathCache {
public:
    static constexpr std::size_t kCapacity = 16;
    static constexpr uint64_t kLifetimeMilliseconds = 1000;
    // As long as the event record's path fields.
    static constexpr std::size_t kPathSize = 256;

    // Copies a fresh entry's path, cut to size - 1 bytes, into buffer; false without one.
    // `now` is the host's tick clock in milliseconds.
    bool Lookup(uint32_t pid, uint32_t auxId, uint64_t now, char* buffer, std::size_t size);
    // Keeps `path` (cut to kPathSize - 1 bytes) as read at `now`, in the place of the
    // process's old entry, or else in the next place in turn.
    void Store(uint32_t pid, uint32_t auxId, uint64_t now, const char* path);

private:
    struct Entry {
        bool used;
        uint32_t pid;
        uint32_t auxId;
        uint64_t readAt;
        char path[kPathSize];
    };

    Entry* Find(uint32_t pid, uint32_t auxId);

    std::mutex m_mutex;
    std::array<Entry, kCapacity> m_entries{};  // guarded by m_mutex
    std::size_t m_nNextSlot = 0;               // guarded by m_mutex; round robin
};
