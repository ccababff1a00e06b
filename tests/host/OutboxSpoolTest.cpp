#include "OutboxSpool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "LogMessage.h"
#include "SpoolRecord.h"
#include "common/Fixture.h"

namespace {

using zyn::detail::COutboxSpool;

constexpr char kSpoolName[] = "outbox.spool";
constexpr char kSpoolSource[] = "OutboxSpool";

class OutboxSpool : public ::testing::Test {
protected:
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
        uint64_t id = 0;
        while (spool.Front(payload, id)) {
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
        uint64_t id = 0;
        ASSERT_TRUE(spool->Front(payload, id));
        EXPECT_EQ(payload, "first\n");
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
        std::filesystem::remove(Path());
        {
            auto spool = Open();
            ASSERT_NE(spool, nullptr);
            ASSERT_TRUE(spool->Append("kept one\n", true));
            ASSERT_TRUE(spool->Append("kept two\n", true));
            ASSERT_TRUE(spool->Append(last, true));
        }
        const uint64_t good = FileSize() - lastBytes;
        std::string bytes = sgtest::ReadFile(Path()).substr(0, good + tear.keptOfLast);
        if (tear.flipAt >= 0) {
            bytes[good + static_cast<uint64_t>(tear.flipAt)] ^= 0x01;
        }
        sgtest::WriteFile(Path(), bytes);
        zyn::CLogCapture capture;

        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        EXPECT_TRUE(capture.HasLine(kSpoolSource, zyn::ZYN_LOG_ERROR,
                                    "a torn record at offset " + std::to_string(good)));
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
        EXPECT_EQ(Drain(*spool), std::vector<std::string>{"one\n"});
    }
    // A crash between emptying the file and writing its header: the old head is past the end.
    {
        auto spool = Open();
        ASSERT_NE(spool, nullptr);
        ASSERT_TRUE(spool->Append("two\n", true));
        ASSERT_TRUE(spool->Append("three\n", true));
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
        ASSERT_TRUE(spool->Append("four\n", true));
    }
    auto spool = Open();
    ASSERT_NE(spool, nullptr);
    EXPECT_EQ(Drain(*spool), std::vector<std::string>{"four\n"});
}

TEST_F(OutboxSpool, ALongDeliveredPrefixIsCompactedAwayAndTheRestKeptInOrder)
{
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
        spool->PopFront(1);
        EXPECT_EQ(spool->Dropped(), 1U);
    }
    auto spool = Open();
    ASSERT_NE(spool, nullptr);
    EXPECT_EQ(spool->Dropped(), 1U);
    spool->SetDropped(0);
    EXPECT_EQ(Drain(*spool), std::vector<std::string>{"kept\n"});
}

TEST_F(OutboxSpool, ASecondHolderOrALinkIsNeverUsedAndAFileOpenToOthersIsClosed)
{
    std::string why;
    auto first = Open();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(COutboxSpool::OpenFile(m_dir.Path(), kSpoolName, why), nullptr);
    EXPECT_EQ(why, "the spool is in use by another process");
    first.reset();

    sgtest::Symlink(m_dir / "elsewhere", m_dir / "linked.spool");
    EXPECT_EQ(COutboxSpool::OpenFile(m_dir.Path(), "linked.spool", why), nullptr);
    EXPECT_FALSE(sgtest::Exists(m_dir / "elsewhere"));

    sgtest::WriteFile(m_dir / "open.spool", "");
    ASSERT_EQ(chmod((m_dir / "open.spool").c_str(), 0666), 0);
    EXPECT_NE(COutboxSpool::OpenFile(m_dir.Path(), "open.spool", why), nullptr) << why;
    struct stat info {};
    ASSERT_EQ(stat((m_dir / "open.spool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);
}

}  // namespace
