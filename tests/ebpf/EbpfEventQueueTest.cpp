#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EbpfTestSupport.h"
#include "HostTestControl.h"
#include "LogMessage.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "ebpf/SecGuardEbpfMgr.h"

namespace {

constexpr char kQueueFullText[] = "max size of report queue";
constexpr std::size_t kQueueLimit = 200;

// Copies at most the array's width; a name of 16 characters leaves no NUL.
template <std::size_t N>
void SetComm(char (&field)[N], const char* text)
{
    std::memcpy(field, text, strnlen(text, N));
}

ebpf_loader_event SignalRecord(int32_t signal)
{
    ebpf_loader_event record{};
    record.kind = LOADER_EVENT_SIGNAL;
    record.signal = signal;
    return record;
}

std::vector<kernel_event_ex> Drain(CSecGuardEbpfMgr& mgr)
{
    std::vector<kernel_event_ex> events;
    kernel_event_ex event;
    unsigned int errorCode = 0;
    while (mgr.GetEvent(&event, errorCode)) {
        events.push_back(event);
    }
    return events;
}

// The queue is process-wide: every test starts and ends with it empty.
class EbpfEventQueueTest : public testing::Test {
protected:
    EbpfEventQueueTest() { Drain(); }
    ~EbpfEventQueueTest() override
    {
        Drain();
        zyn::test::ResetAll();
    }

    std::vector<kernel_event_ex> Drain() { return ::Drain(*m_mgr); }

    std::size_t QueueFullLines() const
    {
        const std::vector<zyn::LogRecord> records = m_log.Records();
        return static_cast<std::size_t>(
            std::count_if(records.begin(), records.end(), [](const zyn::LogRecord& record) {
                return record.file == sgtest::kEbpfLogSource && record.text == kQueueFullText &&
                       record.level == SG_LOG_INFO;
            }));
    }

    sgtest::HostRoot m_root;
    sgtest::ScopedEbpfMgr m_mgr;
    zyn::CLogCapture m_log;
};

TEST_F(EbpfEventQueueTest, SignalRecordBecomesAKillEvent)
{
    const std::string longPath = "/opt/" + std::string(300, 'x');
    sgtest::Symlink("/usr/bin/attacker", m_root / "/proc/4242/exe");
    sgtest::Symlink(longPath, m_root / "/proc/4241/exe");

    ebpf_loader_event record = SignalRecord(9);
    std::memset(record.reserved0, 0xa5, sizeof(record.reserved0));
    std::memset(record.reserved2, 0xa5, sizeof(record.reserved2));
    record.src_pid = 4242;
    record.src_aux_id = 11;
    record.parent_pid = 4241;
    record.parent_aux_id = 12;
    record.dst_pid = 100;
    record.dst_aux_id = 13;
    SetComm(record.src_comm, "attacker");
    SetComm(record.parent_comm, "sixteen-chars-xy");  // fills the array, no NUL
    SetComm(record.dst_comm, "Braxell");
    EXPECT_EQ(CSecGuardEbpfMgr::OnEbpfEvent(&record), 0);

    kernel_event_ex expected;
    std::memset(&expected, 0, sizeof(expected));
    expected.size = 1088;
    expected.header_tag = 2;
    expected.type = EVENT_KILL;
    expected.src_aux_id = 11;
    expected.src_pid = 4242;
    std::memcpy(expected.src_comm, "attacker", 8);
    std::strcpy(expected.src_path, "/usr/bin/attacker");
    expected.parent_aux_id = 12;
    expected.parent_pid = 4241;
    std::memcpy(expected.parent_comm, "sixteen-chars-xy", 16);
    std::memcpy(expected.parent_path, longPath.data(), 255);
    expected.target.process.dst_aux_id = 13;
    expected.target.process.dst_pid = 100;
    std::memcpy(expected.target.process.dst_comm, "Braxell", 7);
    expected.target.process.signal = 9;

    const std::vector<kernel_event_ex> events = Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(KernelEventText(events[0].src_path), "/usr/bin/attacker");
    EXPECT_EQ(KernelEventText(events[0].parent_path), longPath.substr(0, 255));
    EXPECT_EQ(std::memcmp(&events[0], &expected, sizeof(expected)), 0)
        << "every byte not filled from the record stays 0";
}

TEST_F(EbpfEventQueueTest, RecordOfAnotherKindProducesNothing)
{
    ebpf_loader_event record = SignalRecord(9);
    record.kind = 2;
    EXPECT_EQ(CSecGuardEbpfMgr::OnEbpfEvent(&record), 0);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(EbpfEventQueueTest, QueueKeepsTheOldest200AndAcceptsAgainAfterGetEvent)
{
    for (int32_t sequence = 0; sequence < static_cast<int32_t>(kQueueLimit); ++sequence) {
        const ebpf_loader_event record = SignalRecord(sequence);
        CSecGuardEbpfMgr::OnEbpfEvent(&record);
        EXPECT_EQ(QueueFullLines(), sequence + 1 < static_cast<int32_t>(kQueueLimit) ? 0u : 1u);
    }
    const ebpf_loader_event dropped = SignalRecord(200);
    CSecGuardEbpfMgr::OnEbpfEvent(&dropped);
    EXPECT_EQ(QueueFullLines(), 2u);

    kernel_event_ex oldest;
    unsigned int errorCode = 0;
    ASSERT_TRUE(m_mgr->GetEvent(&oldest, errorCode));
    EXPECT_EQ(oldest.target.process.signal, 0);
    const ebpf_loader_event accepted = SignalRecord(201);
    CSecGuardEbpfMgr::OnEbpfEvent(&accepted);
    EXPECT_EQ(QueueFullLines(), 3u) << "the queue is full again after the append";

    const std::vector<kernel_event_ex> events = Drain();
    ASSERT_EQ(events.size(), kQueueLimit);
    for (std::size_t index = 0; index + 1 < events.size(); ++index) {
        EXPECT_EQ(events[index].target.process.signal, static_cast<int32_t>(index + 1));
    }
    EXPECT_EQ(events.back().target.process.signal, 201);
}

TEST_F(EbpfEventQueueTest, EmptyQueueGivesNothingAndLeavesTheErrorCode)
{
    kernel_event_ex event;
    std::memset(&event, 0x5a, sizeof(event));
    unsigned int errorCode = 77;
    EXPECT_FALSE(m_mgr->GetEvent(&event, errorCode));
    EXPECT_EQ(errorCode, 77u);
    EXPECT_EQ(event.size, 0x5a5a);
}

TEST_F(EbpfEventQueueTest, ExePathOfAVanishedProcessIsEmpty)
{
    char buffer[16];
    std::memset(buffer, 'z', sizeof(buffer));
    CSecGuardEbpfMgr::ReadProcessExePath(31337, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "");
}

TEST_F(EbpfEventQueueTest, ExePathIsCutToTheBuffer)
{
    sgtest::Symlink("/usr/sbin/sshd", m_root / "/proc/77/exe");
    char buffer[8];
    CSecGuardEbpfMgr::ReadProcessExePath(77, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "/usr/sb");

    char untouched = 'z';
    CSecGuardEbpfMgr::ReadProcessExePath(77, &untouched, 0);
    EXPECT_EQ(untouched, 'z') << "size 0 writes nothing";
    CSecGuardEbpfMgr::ReadProcessExePath(77, nullptr, sizeof(buffer));
}

// The guard thread takes events while the library delivers them from its program's thread.
class EbpfEventQueueThreads : public sgtest::EbpfMgrTest {};

TEST_F(EbpfEventQueueThreads, EventsFromTheLoaderThreadArriveWholeAndInOrder)
{
    constexpr int32_t kRounds = 5;
    constexpr int32_t kPidOffset = 5000;  // pairs each record's fields
    constexpr auto kRoundLimit = std::chrono::seconds(10);
    ASSERT_TRUE(InitMgr());
    ASSERT_NO_FATAL_FAILURE(InstallRunning());
    Drain(Mgr());
    const sgtest::LoaderControl control = Control();

    // A round never holds more than the queue, so nothing is dropped however the two meet.
    int32_t next = 0;
    for (int32_t round = 0; round < kRounds; ++round) {
        const int32_t end = next + static_cast<int32_t>(kQueueLimit);
        std::vector<ebpf_loader_event> records;
        for (int32_t sequence = next; sequence < end; ++sequence) {
            records.push_back(SignalRecord(sequence));
            records.back().src_pid = static_cast<uint32_t>(sequence + kPidOffset);
        }
        ASSERT_EQ(control.Queue(records), 0);
        const auto deadline = std::chrono::steady_clock::now() + kRoundLimit;
        while (next < end && std::chrono::steady_clock::now() < deadline) {
            kernel_event_ex event;
            unsigned int errorCode = 0;
            if (!Mgr().GetEvent(&event, errorCode)) {
                std::this_thread::yield();
                continue;
            }
            ASSERT_EQ(event.target.process.signal, next);
            ASSERT_EQ(event.src_pid, next + kPidOffset);
            ASSERT_EQ(event.size, 1088u);
            ASSERT_EQ(event.type, EVENT_KILL);
            ++next;
        }
        ASSERT_EQ(next, end) << "round " << round << " incomplete";
    }
}

}  // namespace
