/*
 * Exercises the message queue that COutboxSpool keeps on disk by closing and reopening its file,
 * often with the bytes damaged in between, and checks which records, sequence numbers and counters
 * survive. The fixture gives each test a fresh directory and wraps the opening and emptying of a
 * spool; the tests append, read with Next and remove with PopFront or PopThrough. Inner blocks end
 * one spool's life before the next open, which would be refused while the file is still held.
 */
#include "OutboxSpool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "LogMessage.h"
#include "SpoolRecord.h"
#include "common/ChildProcess.h"
#include "common/Fixture.h"

namespace {

using zyn::detail::COutboxSpool;

constexpr char kSpoolName[] = "outbox.spool";
constexpr char kSpoolSource[] = "OutboxSpool";

class OutboxSpool : public ::testing::Test {
protected:
    // A failed open is reported here with its reason but does not end the test, so callers still
    // assert on the pointer before they use it.
    std::unique_ptr<COutboxSpool> Open()
    {
        std::string why;
        auto spool = COutboxSpool::OpenFile(m_dir.Path(), kSpoolName, why);
        EXPECT_NE(spool, nullptr) << why;
        return spool;
    }

    // Everything the spool holds, oldest first, taken out as a delivery takes it.
    static std::vector<std::string> Drain(COutboxSpool& spool)
    {
        std::vector<std::string> payloads;
        std::string payload;
        uint64_t seq = 0;
        // Asking for what follows number 0 gives the oldest record again and again, so the loop
        // moves on only because PopFront removes the one just read.
        while (spool.Next(0, payload, seq)) {
            payloads.push_back(payload);
            spool.PopFront(0);
        }
        return payloads;
    }

    uint64_t FileSize() const { return std::filesystem::file_size(Path()); }
    std::string Path() const { return m_dir / kSpoolName; }

    sgtest::TempDir m_dir;
};

TEST_F(OutboxSpool, WhatOneProcessKeptTheNextFindsInOrderAndWhatWentOutNeverAgain)
{
    {
        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        for (const char* payload : {"first\n", "second\n", "third\n"}) {
            ASSERT_TRUE(spool->Append(payload, true));
        }
        std::string payload;
        uint64_t seq = 0;
        // Next leaves the record in the spool. Only the PopFront below takes it out, which is why
        // two of the three remain after the reopen.
        ASSERT_TRUE(spool->Next(0, payload, seq));
        EXPECT_EQ(payload, "first\n");
        EXPECT_EQ(seq, 1U);
        spool->PopFront(0);
    }
    auto again = Open();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Count(), 2U);
    EXPECT_EQ(Drain(*again), (std::vector<std::string>{"second\n", "third\n"}));
    // Emptied, the file is its header alone.
    EXPECT_EQ(FileSize(), zyn::detail::kSpoolHeaderBytes);
    struct stat info {};
    ASSERT_EQ(stat(Path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);
}

TEST_F(OutboxSpool, ARecordACrashCutShortIsCutOffAndTheOnesBeforeItAreRead)
{
    const std::string last = "the last one, torn\n";
    const uint64_t lastBytes = COutboxSpool::RecordBytes(last);
    // One kind of damage to the last record, with offsets counted from where that record starts;
    // the two records before it stay as they were.
    struct Tear {
        const char* name;
        uint64_t keptOfLast;  // bytes of the last record that reached the file
        long flipAt;          // a byte of the last record changed, or -1
    };
    const Tear tears[] = {
        {"cut inside the head", 5, -1},
        {"cut inside the payload", lastBytes - 3, -1},
        {"whole but one payload byte wrong", lastBytes, static_cast<long>(lastBytes - 2)},
        {"whole but its length wrong", lastBytes, 5},
    };
    for (const Tear& tear : tears) {
        SCOPED_TRACE(tear.name);
        // Each case starts from an empty spool, so the offsets and the expected records do not
        // depend on the case before.
        std::filesystem::remove(Path());
        {
            auto spool = Open();
            ASSERT_NE(spool, nullptr);
            ASSERT_TRUE(spool->Append("kept one\n", true));
            ASSERT_TRUE(spool->Append("kept two\n", true));
            ASSERT_TRUE(spool->Append(last, true));
        }
        // The last record fills the final lastBytes of the file, so this is where it starts and
        // where the file must end once the tear is cut off.
        const uint64_t good = FileSize() - lastBytes;
        std::string bytes = sgtest::ReadFile(Path()).substr(0, good + tear.keptOfLast);
        // Flipping one bit leaves the size as it was, so only the record's content can give the
        // damage away.
        if (tear.flipAt >= 0) {
            bytes[good + static_cast<uint64_t>(tear.flipAt)] ^= 0x01;
        }
        sgtest::WriteFile(Path(), bytes);
        zyn::CLogCapture capture;

        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        EXPECT_TRUE(capture.HasLine(kSpoolSource, zyn::ZYN_LOG_ERROR,
                                    "a torn record at offset " + std::to_string(good)));
        // The tail goes when the spool is opened, before anything is appended; the next record
        // then starts right behind the last good one.
        EXPECT_EQ(FileSize(), good);
        // What comes after the tear is whole again.
        ASSERT_TRUE(spool->Append("after the tear\n", true));
        EXPECT_EQ(Drain(*spool),
                  (std::vector<std::string>{"kept one\n", "kept two\n", "after the tear\n"}));
    }
}

TEST_F(OutboxSpool, AnUnreadableHeaderCostsNoRecordAndAHeadPastTheEndReadsAsEmpty)
{
    {
        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        ASSERT_TRUE(spool->Append("one\n", true));
    }
    std::string bytes = sgtest::ReadFile(Path());
    bytes[9] ^= 0x40;  // inside the head offset: the checksum no longer matches
    sgtest::WriteFile(Path(), bytes);
    {
        zyn::CLogCapture capture;
        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        EXPECT_TRUE(capture.HasLine(kSpoolSource, zyn::ZYN_LOG_ERROR, "header unreadable"));
        // Without a readable head offset the record is still found. Draining it also empties the
        // file, so the next block starts with its own two records.
        EXPECT_EQ(Drain(*spool), std::vector<std::string>{"one\n"});
    }
    // A crash between emptying the file and writing its header: the old head is past the end.
    {
        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        ASSERT_TRUE(spool->Append("two\n", true));
        ASSERT_TRUE(spool->Append("three\n", true));
        // Removing the first record moves the head behind it, so the header saved below points
        // past its own end when it is left alone in the file.
        spool->PopFront(0);
    }
    const std::string header = sgtest::ReadFile(Path()).substr(0, zyn::detail::kSpoolHeaderBytes);
    sgtest::WriteFile(Path(), header);
    {
        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        EXPECT_EQ(spool->Count(), 0U);
    }
    // A crash before even the header was whole.
    sgtest::WriteFile(Path(), header.substr(0, 10));
    {
        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        EXPECT_EQ(spool->Count(), 0U);
        // The append has to work on a file that was ten bytes long at opening, and the reopen
        // below shows that the header was made whole again.
        ASSERT_TRUE(spool->Append("four\n", true));
    }
    auto spool = Open();
    ASSERT_NE(spool, nullptr);
    EXPECT_EQ(Drain(*spool), std::vector<std::string>{"four\n"});
}

TEST_F(OutboxSpool, ALongDeliveredPrefixIsCompactedAwayAndTheRestKeptInOrder)
{
    // Forty records of 64 KiB make about 2.5 MiB. After thirty are removed, ten remain, about 640
    // KiB or a quarter, so a file below half its size proves that the delivered part was cut away.
    // The index added to each payload makes a wrong order visible.
    const std::string payload(64 * 1024, 'p');
    std::vector<std::string> kept;
    {
        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        for (int index = 0; index < 40; ++index) {
            ASSERT_TRUE(spool->Append(payload + std::to_string(index), false));
        }
        const uint64_t full = FileSize();
        for (int index = 0; index < 30; ++index) {
            spool->PopFront(0);
        }
        EXPECT_LT(FileSize(), full / 2);
        ASSERT_TRUE(spool->Append("newest", true));
        // Compaction must not leave its side file behind.
        EXPECT_FALSE(sgtest::Exists(Path() + ".new"));
    }
    for (int index = 30; index < 40; ++index) {
        kept.push_back(payload + std::to_string(index));
    }
    kept.push_back("newest");
    auto spool = Open();
    ASSERT_NE(spool, nullptr);
    EXPECT_EQ(Drain(*spool), kept);
}

TEST_F(OutboxSpool, TheDroppedCountIsKeptWithTheRecords)
{
    {
        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        ASSERT_TRUE(spool->Append("dropped\n", true));
        ASSERT_TRUE(spool->Append("kept\n", true));
        // The argument goes into the dropped count: the record is removed as lost, where
        // PopFront(0) removes one as delivered.
        spool->PopFront(1);
        EXPECT_EQ(spool->Dropped(), 1U);
    }
    auto spool = Open();
    ASSERT_NE(spool, nullptr);
    EXPECT_EQ(spool->Dropped(), 1U);
    // Resetting the count must leave the records alone, as the drain after it shows.
    spool->SetDropped(0);
    EXPECT_EQ(Drain(*spool), std::vector<std::string>{"kept\n"});
}

// Records acknowledged up to N are gone; a crash after that leaves the next process N+1 on, with
// the same origin and numbers, and numbers it hands out later never repeat one given before.
TEST_F(OutboxSpool, AcknowledgedUpToNAndReopenedAfterACrashItResendsFromNPlusOne)
{
    std::string origin;
    // SIGKILL ends the child without running the spool's destructor, so the parent finds only what
    // the calls themselves had written. A failed assertion leaves the lambda before the raise, and
    // the check on the exit result then fails too.
    const int ended = sgtest::RunInChild([&] {
        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        for (const char* payload : {"1\n", "2\n", "3\n", "4\n", "5\n"}) {
            ASSERT_TRUE(spool->Append(payload, true));
        }
        spool->PopThrough(3);
        raise(SIGKILL);
    });
    ASSERT_EQ(ended, -SIGKILL);
    {
        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        origin = spool->Origin();
        EXPECT_EQ(origin.size(), 32U);
        std::vector<std::pair<std::string, uint64_t>> kept;
        std::string payload;
        // The same variable is the number to go past and the number found: 0 gives record 4, 4
        // gives record 5, and 5 ends the loop. Nothing is removed while reading.
        for (uint64_t seq = 0; spool->Next(seq, payload, seq);) {
            kept.emplace_back(payload, seq);
        }
        EXPECT_EQ(kept, (std::vector<std::pair<std::string, uint64_t>>{{"4\n", 4}, {"5\n", 5}}));
        // With all records gone, no record is left to show that 5 was the last number, so the
        // spool has to remember it elsewhere for the append after the reopen.
        spool->PopThrough(5);
        EXPECT_EQ(spool->Count(), 0U);
    }
    auto spool = Open();
    ASSERT_NE(spool, nullptr);
    EXPECT_EQ(spool->Origin(), origin);
    ASSERT_TRUE(spool->Append("6\n", true));
    std::string payload;
    uint64_t seq = 0;
    ASSERT_TRUE(spool->Next(0, payload, seq));
    // Only a number above 5 is required, not exactly 6, since gaps are allowed and repeats are
    // not.
    EXPECT_GT(seq, 5U) << "a number handed out before comes again";
    // Another spool speaks for another origin.
    std::string why;
    auto other = COutboxSpool::OpenMemory(why);
    ASSERT_NE(other, nullptr) << why;
    EXPECT_NE(other->Origin(), origin);
}

// Records kept for a connected console are not synced; a power cut may take them after the
// console recorded them. A number it holds must not come again, or it would pass over the
// message that gets it.
TEST_F(OutboxSpool, NumbersOfRecordsAPowerCutTookAreNeverHandedOutAgain)
{
    uint64_t synced = 0;
    uint64_t lost = 0;
    {
        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        ASSERT_TRUE(spool->Append("kept on the disk\n", true));
        synced = FileSize();
        for (const char* payload : {"only in the cache\n", "this one too\n"}) {
            ASSERT_TRUE(spool->Append(payload, false));
        }
        lost = spool->LastSeq();
    }
    // Cutting the file back to its synced size imitates the power cut. The records had numbers 1,
    // 2 and 3, and only 1 is left in the file, yet the next append must get a number above 3.
    std::filesystem::resize_file(Path(), synced);
    auto spool = Open();
    ASSERT_NE(spool, nullptr);
    ASSERT_EQ(spool->Count(), 1U);
    ASSERT_TRUE(spool->Append("after the cut\n", true));
    EXPECT_GT(spool->LastSeq(), lost);
}

// The first format, as an earlier version wrote it: a 32-byte header and records without a
// number.
std::string FirstFormatSpool(const std::vector<std::string>& payloads, uint64_t dropped)
{
    // The type of the value sets the width of the field, so each constant is given its exact
    // integer type.
    const auto put = [](std::string& out, auto value) {
        out.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    std::string header;
    put(header, uint32_t{0x4C50534FU});
    put(header, uint32_t{1});
    put(header, uint64_t{32});
    put(header, dropped);
    // The checksum is computed before put appends it, so it covers the 24 bytes written so far.
    // With its own 4 bytes the header reaches 28 and is then padded to 32.
    put(header, zyn::detail::Crc32(header.data(), header.size()));
    header.resize(32, '\0');
    std::string records;
    for (const std::string& payload : payloads) {
        const auto length = static_cast<uint32_t>(payload.size());
        std::string lengthBytes;
        put(lengthBytes, length);
        put(records, uint32_t{0x4345524FU});
        put(records, length);
        // The checksum runs over the length bytes first and goes on over the payload, so a wrong
        // length is caught as well. The leading marker is not covered. A record takes 12 bytes and
        // its payload: 20 for "old one\n".
        put(records, zyn::detail::Crc32(payload.data(), payload.size(),
                                        zyn::detail::Crc32(lengthBytes.data(), 4)));
        records += payload;
    }
    return header + records;
}

TEST_F(OutboxSpool, AFirstFormatSpoolIsCarriedOverAndANewerOneLeftAlone)
{
    sgtest::WriteFile(Path(), FirstFormatSpool({"old one\n", "old two\n"}, 3));
    {
        zyn::CLogCapture capture;
        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        EXPECT_TRUE(capture.HasLine(kSpoolSource, zyn::ZYN_LOG_INFO,
                                    "carried over from the first format, 2 messages"));
        EXPECT_EQ(spool->Dropped(), 3U);
        ASSERT_TRUE(spool->Append("new\n", true));
    }
    {
        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        std::vector<std::pair<std::string, uint64_t>> kept;
        std::string payload;
        for (uint64_t seq = 0; spool->Next(seq, payload, seq);) {
            kept.emplace_back(payload, seq);
        }
        // The old records had no numbers; they get 1 and 2 in file order, and the new one goes on
        // from there.
        EXPECT_EQ(kept, (std::vector<std::pair<std::string, uint64_t>>{
                            {"old one\n", 1}, {"old two\n", 2}, {"new\n", 3}}));
    }
    // A format this version does not know is another version's to deliver.
    std::string newer = sgtest::ReadFile(Path());
    newer[4] = 9;
    // The checksum is made to match the changed format number, so the refusal comes from the
    // format and not from a damaged header.
    const uint32_t crc = zyn::detail::Crc32(newer.data(), 60);
    newer.replace(60, 4, reinterpret_cast<const char*>(&crc), 4);
    sgtest::WriteFile(Path(), newer);
    std::string why;
    EXPECT_EQ(COutboxSpool::OpenFile(m_dir.Path(), kSpoolName, why), nullptr);
    EXPECT_EQ(why, "the spool was written in a newer format");
    // Refusing must not change a single byte, or the version that knows the format could lose
    // messages.
    EXPECT_EQ(sgtest::ReadFile(Path()), newer);
}

TEST_F(OutboxSpool, ASecondHolderOrALinkIsNeverUsedAndAFileOpenToOthersIsClosed)
{
    std::string why;
    auto first = Open();
    ASSERT_NE(first, nullptr);
    // The first spool is still open in this same process, and that alone is enough for the
    // refusal.
    EXPECT_EQ(COutboxSpool::OpenFile(m_dir.Path(), kSpoolName, why), nullptr);
    EXPECT_EQ(why, "the spool is in use by another process");
    first.reset();

    sgtest::Symlink(m_dir / "elsewhere", m_dir / "linked.spool");
    EXPECT_EQ(COutboxSpool::OpenFile(m_dir.Path(), "linked.spool", why), nullptr);
    // The link's target does not exist, so finding it here would mean that the open had followed
    // the link and created it.
    EXPECT_FALSE(sgtest::Exists(m_dir / "elsewhere"));

    sgtest::WriteFile(m_dir / "open.spool", "");
    // An empty file with wide permissions is accepted as a new spool, but it has to be narrowed to
    // its owner; chmod sets the mode whatever the umask is.
    ASSERT_EQ(chmod((m_dir / "open.spool").c_str(), 0666), 0);
    EXPECT_NE(COutboxSpool::OpenFile(m_dir.Path(), "open.spool", why), nullptr) << why;
    struct stat info {};
    ASSERT_EQ(stat((m_dir / "open.spool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);
}

}  // namespace
