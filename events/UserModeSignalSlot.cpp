#include "events/UserModeSignalSlot.h"

#include <cstring>

namespace {

// A store only loses its claim to a store that finished meanwhile, so a few tries always do.
constexpr int kClaimAttempts = 4;
// Stores last a few dozen instructions; a reader that keeps meeting them tries next pass.
constexpr int kTakeAttempts = 16;

bool IsStoreUnderWay(uint64_t sequence)
{
    return (sequence & 1u) != 0;
}

}  // namespace

bool CUserModeSignalSlot::BeginStore(uint64_t& sequence) noexcept
{
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        sequence = m_nSequence.load(std::memory_order_relaxed);
        if (IsStoreUnderWay(sequence)) {
            return false;
        }
        if (m_nSequence.compare_exchange_weak(sequence, sequence + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void CUserModeSignalSlot::Store(const UserModeSignalInfo& capture) noexcept
{
    uint64_t sequence = 0;
    if (!BeginStore(sequence)) {
        return;
    }
    uint64_t words[kWords];
    std::memcpy(words, &capture, sizeof(words));
    // Release on each word: a reader that sees any word of this record also sees the odd count.
    for (std::size_t i = 0; i < kWords; ++i) {
        m_words[i].store(words[i], std::memory_order_release);
    }
    m_nSequence.store(sequence + 2, std::memory_order_release);
}

bool CUserModeSignalSlot::Take(UserModeSignalInfo& out) noexcept
{
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        const uint64_t before = m_nSequence.load(std::memory_order_acquire);
        if (before == m_nTakenSequence.load(std::memory_order_relaxed)) {
            return false;
        }
        if (IsStoreUnderWay(before)) {
            continue;
        }
        uint64_t words[kWords];
        // Acquire on each word: the count is read again only after all of them.
        for (std::size_t i = 0; i < kWords; ++i) {
            words[i] = m_words[i].load(std::memory_order_acquire);
        }
        if (m_nSequence.load(std::memory_order_relaxed) != before) {
            continue;
        }
        m_nTakenSequence.store(before, std::memory_order_relaxed);
        std::memcpy(&out, words, sizeof(out));
        return true;
    }
    return false;
}
