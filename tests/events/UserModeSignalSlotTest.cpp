/*
 * Checks a slot that passes records from storing threads to a taking one, with a newer store
 * replacing an untaken record. Records are built from a writer number and a serial, so a taken one
 * can be rebuilt from its own time field and compared byte for byte. The single-threaded tests
 * cover an empty slot, taking once and overwriting; the last test races several writers against
 * one reader and counts torn records.
 */
#include "events/UserModeSignalSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kWriters = 3;
constexpr uint32_t kStoresPerWriter = 20000;

// Every byte of the record derives from (writer, serial), so a record put together from two
// stores shows.
UserModeSignalInfo Record(uint32_t writer, uint32_t serial)
{
    UserModeSignalInfo record;
    // The upper half holds writer + 1, so Record(1, 42) carries 2 above 42, and an all-zero time
    // never passes for a stored record.
    record.time = (static_cast<uint64_t>(writer + 1) << 32) | serial;
    for (std::size_t i = 0; i < sizeof(record.info); ++i) {
        record.info[i] = static_cast<unsigned char>(writer * 61 + serial * 7 + i);
    }
    return record;
}

bool IsWhole(const UserModeSignalInfo& record)
{
    const auto writer = static_cast<uint32_t>(record.time >> 32);
    if (writer == 0 || writer > kWriters) {
        return false;
    }
    // The narrowing cast drops the writer and gives back the serial.
    const UserModeSignalInfo expected = Record(writer - 1, static_cast<uint32_t>(record.time));
    return std::memcmp(&record, &expected, sizeof(record)) == 0;
}

TEST(UserModeSignalSlot, EmptySlotHasNothingToTake)
{
    CUserModeSignalSlot slot;
    UserModeSignalInfo out{};
    EXPECT_FALSE(slot.Take(out));
}

TEST(UserModeSignalSlot, StoredRecordIsTakenWholeAndOnlyOnce)
{
    CUserModeSignalSlot slot;
    const UserModeSignalInfo stored = Record(1, 42);
    slot.Store(stored);
    UserModeSignalInfo out{};
    ASSERT_TRUE(slot.Take(out));
    EXPECT_EQ(std::memcmp(&out, &stored, sizeof(out)), 0);
    EXPECT_FALSE(slot.Take(out));
}

TEST(UserModeSignalSlot, LastStoreBeforeATakeWins)
{
    CUserModeSignalSlot slot;
    slot.Store(Record(0, 1));
    slot.Store(Record(2, 2));
    UserModeSignalInfo out{};
    ASSERT_TRUE(slot.Take(out));
    const UserModeSignalInfo last = Record(2, 2);
    EXPECT_EQ(std::memcmp(&out, &last, sizeof(out)), 0);
    slot.Store(Record(1, 3));
    ASSERT_TRUE(slot.Take(out));
    EXPECT_EQ(out.time, Record(1, 3).time);
}

TEST(UserModeSignalSlotThreads, RacingStoresAreOnlyEverTakenWhole)
{
    CUserModeSignalSlot slot;
    std::atomic<int> writing{kWriters};
    std::vector<std::thread> writers;
    for (uint32_t writer = 0; writer < kWriters; ++writer) {
        writers.emplace_back([&slot, &writing, writer] {
            for (uint32_t serial = 0; serial < kStoresPerWriter; ++serial) {
                slot.Store(Record(writer, serial));
            }
            --writing;
        });
    }
    std::size_t taken = 0;
    std::size_t torn = 0;
    const auto takeOne = [&slot, &taken, &torn] {
        UserModeSignalInfo out{};
        if (slot.Take(out)) {
            ++taken;
            torn += IsWhole(out) ? 0u : 1u;
        }
    };
    // Taking while the writers still run is what makes stores and takes overlap; a writer counts
    // itself out after its final store.
    while (writing > 0) {
        takeOne();
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    takeOne();  // the last store of all
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(torn, 0u) << "of " << taken << " records taken";
}

}  // namespace
