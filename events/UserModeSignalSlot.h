#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "events/UserModeSignalInfo.h"

// A one-record slot that signal handlers on any thread fill and a single reader takes, without a
// lock: a sequence counter (odd while a store is under way) lets the reader see each record
// whole or not at all. Every access is a lock-free atomic, so a store is async-signal-safe and
// the reader never has to block signals.
class CUserModeSignalSlot {
public:
    // Async-signal-safe. A store that meets another one under way leaves the slot to it: the
    // two arrived together, and the other is as much the last as this one.
    void Store(const UserModeSignalInfo& capture) noexcept;
    // The record stored last, once: false when nothing was stored since the last take, or when
    // stores kept overlapping the copy (the record then waits for the next take).
    bool Take(UserModeSignalInfo& out) noexcept;

private:
    static constexpr std::size_t kWords = sizeof(UserModeSignalInfo) / sizeof(uint64_t);
    static_assert(kWords * sizeof(uint64_t) == sizeof(UserModeSignalInfo));
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "stores run in signal context");

    bool BeginStore(uint64_t& sequence) noexcept;

    std::atomic<uint64_t> m_nSequence{0};
    std::atomic<uint64_t> m_nTakenSequence{0};  // the reader's own: the sequence it last took
    std::atomic<uint64_t> m_words[kWords] = {};
};
