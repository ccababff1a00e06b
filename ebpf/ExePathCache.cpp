/*
 * Keeps a fixed number of executable paths in an array searched from front to back. Lookup and
 * Store each hold the mutex around Find, which takes no lock itself. The caller reads the link
 * between the two calls, unlocked, so two threads may both miss; the later Store then overwrites
 * the earlier one's entry.
 */
#include "ebpf/ExePathCache.h"

#include <cstring>

namespace {

// A clock that went back (a test's, or an override) says nothing about the entry's age.
bool IsFresh(uint64_t readAt, uint64_t now)
{
    // An entry read at 5000 is fresh up to 5999 and expired at 6000.
    return readAt <= now && now - readAt < CExePathCache::kLifetimeMilliseconds;
}

void CopyCut(char* buffer, std::size_t size, const char* path)
{
    // size must be at least 1, or size - 1 would wrap around; Lookup rejects 0 before it gets
    // here.
    const std::size_t length = strnlen(path, size - 1);
    std::memcpy(buffer, path, length);
    buffer[length] = '\0';
}

}  // namespace

bool CExePathCache::Lookup(uint32_t pid, uint32_t auxId, uint64_t now, char* buffer,
                           std::size_t size)
{
    if (buffer == nullptr || size == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const Entry* entry = Find(pid, auxId);
    if (entry == nullptr || !IsFresh(entry->readAt, now)) {
        return false;
    }
    CopyCut(buffer, size, entry->path);
    return true;
}

void CExePathCache::Store(uint32_t pid, uint32_t auxId, uint64_t now, const char* path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Find returns expired entries too, so a process seen again refreshes its own place and never
    // holds two.
    Entry* entry = Find(pid, auxId);
    if (entry == nullptr) {
        entry = &m_entries[m_nNextSlot];
        // After place 15 comes 0. A refresh does not move this index, so even a recently refreshed
        // entry is replaced when its turn comes.
        m_nNextSlot = (m_nNextSlot + 1) % kCapacity;
    }
    entry->used = true;
    entry->pid = pid;
    entry->auxId = auxId;
    entry->readAt = now;
    CopyCut(entry->path, sizeof(entry->path), path);
}

CExePathCache::Entry* CExePathCache::Find(uint32_t pid, uint32_t auxId)
{
    for (Entry& entry : m_entries) {
        // Without the test of used, an untouched, zeroed entry would match pid 0 with auxId 0.
        if (entry.used && entry.pid == pid && entry.auxId == auxId) {
            return &entry;
        }
    }
    return nullptr;
}
