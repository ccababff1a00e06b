/*
 * Feeds loader records to CSecGuardEbpfMgr::OnEbpfEvent and checks the kernel events that GetEvent
 * hands back: their bytes, their order, the limit of the queue and the executable paths kept
 * between events. The main fixture puts a host root with its own /proc links, a set clock and a
 * log capture around the manager, so a test decides what a path lookup finds and how old a kept
 * path is. A second fixture lets a loader deliver records from another thread while the test takes
 * the events.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "EbpfTestSupport.h"
#include "HostTestControl.h"
#include "LogMessage.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "ebpf/ExePathCache.h"
#include "ebpf/SecGuardEbpfMgr.h"

namespace {

// Compared with the whole log text, so a change of the manager's wording makes the counts below 0.
constexpr char kQueueFullText[] = "max size of report queue";
// The tests' own figure for the queue's limit; it also sets the size of a round in the threaded
// test.
constexpr std::size_t kQueueLimit = 200;

// Copies at most the array's width; a name of 16 characters leaves no NUL.
template <std::size_t N>
void SetComm(char (&field)[N], const char* text)
{
    std::memcpy(field, text, strnlen(text, N));
}

ebpf_loader_event SignalRecord(int32_t signal)
{
    // Value-initialised, so fields a test does not set are 0 and two records with the same
    // settings give comparable events.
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
    // Ends at the first call that finds the queue empty, so events appended by another thread
    // during the loop may be included.
    while (mgr.GetEvent(&event, errorCode)) {
        events.push_back(event);
    }
    return events;
}

// Each test's clock lies far from every other's and from the machine's, so no path a test
// kept is fresh for another.
uint64_t NextTestClock()
{
    static uint64_t s_nClock = uint64_t{1} << 40;
    // The first test runs 1000 lifetimes after the starting value and the second 2000, so what the
    // first kept is about 1000 lifetimes old in the second.
    s_nClock += 1000 * CExePathCache::kLifetimeMilliseconds;
    return s_nClock;
}

// The queue is process-wide: every test starts and ends with it empty.
class EbpfEventQueueTest : public testing::Test {
protected:
    EbpfEventQueueTest() : m_nClock(NextTestClock())
    {
        zyn::test::SetOsClock(m_nClock);
        Drain();
    }
    ~EbpfEventQueueTest() override
    {
        // The body runs before the members are destroyed, so the manager can still be asked for
        // events here.
        Drain();
        zyn::test::ResetAll();
    }

    // The :: is needed: inside the class the plain name finds this member, which hides the free
    // function.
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

    // The one event a record of this sender and parent becomes.
    kernel_event_ex EventFrom(uint32_t pid, uint32_t auxId, uint32_t parentPid = kParentPid,
                              uint32_t parentAuxId = kParentAuxId)
    {
        // The queue must be empty on entry, since the drain below would also return older events
        // and the count of 1 would fail. The signal number plays no part in the path tests.
        ebpf_loader_event record = SignalRecord(9);
        record.src_pid = pid;
        record.src_aux_id = auxId;
        record.parent_pid = parentPid;
        record.parent_aux_id = parentAuxId;
        CSecGuardEbpfMgr::OnEbpfEvent(&record);
        const std::vector<kernel_event_ex> events = Drain();
        EXPECT_EQ(events.size(), 1U);
        kernel_event_ex event;
        // If no event came, the caller gets empty paths and zero fields to compare instead of
        // stray bytes. The count is checked with EXPECT because gtest's ASSERT cannot be used in a
        // function that returns a value.
        std::memset(&event, 0, sizeof(event));
        if (!events.empty()) {
            event = events[0];
        }
        return event;
    }

    void LinkExe(uint32_t pid, const std::string& target) const
    {
        const std::string link = m_root / ("/proc/" + std::to_string(pid) + "/exe");
        // Creating a symlink fails where the name already exists, so the old link goes first;
        // removing a missing one is no error.
        std::filesystem::remove(link);
        sgtest::Symlink(target, link);
    }

    // The parent EventFrom names by default. Events that use it look up the same process, so its
    // path too may come from an earlier event of the test.
    static constexpr uint32_t kParentPid = 4100;
    static constexpr uint32_t kParentAuxId = 7;

    const uint64_t m_nClock;
    // Declared before the manager and so destroyed after it: the host root outlasts the object
    // whose lookups go through it.
    sgtest::HostRoot m_root;
    sgtest::ScopedEbpfMgr m_mgr;
    zyn::CLogCapture m_log;
};

TEST_F(EbpfEventQueueTest, SignalRecordBecomesAKillEvent)
{
    // 305 characters, more than the event's path field takes: the first 255 are expected and the
    // bytes after them stay 0.
    const std::string longPath = "/opt/" + std::string(300, 'x');
    sgtest::Symlink("/usr/bin/attacker", m_root / "/proc/4242/exe");
    sgtest::Symlink(longPath, m_root / "/proc/4241/exe");

    ebpf_loader_event record = SignalRecord(9);
    // A non-zero filler in the reserved fields shows up in the final byte comparison if any of it
    // reaches the event.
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
    // Clears padding as well as fields, which the memcmp over the whole structure depends on.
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
    // The two paths are compared as text first, so a wrong path is readable in the failure; the
    // memcmp then covers the rest.
    EXPECT_EQ(KernelEventText(events[0].src_path), "/usr/bin/attacker");
    EXPECT_EQ(KernelEventText(events[0].parent_path), longPath.substr(0, 255));
    EXPECT_EQ(std::memcmp(&events[0], &expected, sizeof(expected)), 0)
        << "every byte not filled from the record stays 0";
}

// The same pid and second identifier again: the paths of the first event, byte for byte, even
// though the link changed; the same pid with another second identifier is another process.
TEST_F(EbpfEventQueueTest, SenderSeenAgainKeepsItsPathsAndAReusedPidIsReadAfresh)
{
    LinkExe(kParentPid, "/usr/lib/systemd/systemd");
    LinkExe(4242, "/usr/bin/first");
    const kernel_event_ex first = EventFrom(4242, 11);
    EXPECT_EQ(KernelEventText(first.src_path), "/usr/bin/first");
    EXPECT_EQ(KernelEventText(first.parent_path), "/usr/lib/systemd/systemd");

    // Both links change before the second event, so equal bytes can come only from paths kept
    // since the first.
    LinkExe(4242, "/usr/bin/second");
    LinkExe(kParentPid, "/usr/sbin/cron");
    const kernel_event_ex again = EventFrom(4242, 11);
    EXPECT_EQ(std::memcmp(&again, &first, sizeof(first)), 0);

    // Both second identifiers move on by one, 11 to 12 and 7 to 8, so neither process matches what
    // was kept although both pids are the same.
    const kernel_event_ex reused = EventFrom(4242, 12, kParentPid, kParentAuxId + 1);
    EXPECT_EQ(KernelEventText(reused.src_path), "/usr/bin/second");
    EXPECT_EQ(KernelEventText(reused.parent_path), "/usr/sbin/cron");
    EXPECT_EQ(reused.src_aux_id, 12U);
}

// A sender and its parent are both looked up as processes: the parent of one event sends the
// next, and its own path comes back.
TEST_F(EbpfEventQueueTest, ParentAndSenderShareWhatWasRead)
{
    LinkExe(kParentPid, "/bin/bash");
    LinkExe(4242, "/usr/bin/kill");
    static_cast<void>(EventFrom(4242, 11));
    LinkExe(kParentPid, "/usr/bin/changed");

    // Process 4100 with identifier 7 was the parent before and is the sender now. The old path
    // shows that the parent lookup filled the entry the sender lookup uses.
    const kernel_event_ex fromParent = EventFrom(kParentPid, kParentAuxId, 1, 1);
    EXPECT_EQ(KernelEventText(fromParent.src_path), "/bin/bash");
}

// An entry lasts its lifetime on the host's clock, then the links are read again; a clock
// that went back does not keep it either.
TEST_F(EbpfEventQueueTest, KeptPathsAgeOutOnTheHostsClock)
{
    const struct {
        const char* name;
        // Signed, so that a case can set the clock back; it is added to the test's clock to give
        // the time of the second event.
        int64_t later;
        bool kept;
    } cases[] = {
        {"just within the lifetime", static_cast<int64_t>(CExePathCache::kLifetimeMilliseconds) - 1,
         true},
        {"at the end of the lifetime", static_cast<int64_t>(CExePathCache::kLifetimeMilliseconds),
         false},
        {"clock gone back", -1, false},
    };
    uint32_t pid = 5100;
    for (const auto& ageCase : cases) {
        SCOPED_TRACE(ageCase.name);
        // Each case has a pid of its own, 5101 to 5103, so a path kept by an earlier case cannot
        // answer for it.
        ++pid;
        // Set again because the case before moved it; the entry's age at the second event is then
        // exactly `later`.
        zyn::test::SetOsClock(m_nClock);
        LinkExe(pid, "/usr/bin/before");
        static_cast<void>(EventFrom(pid, 3));
        LinkExe(pid, "/usr/bin/after");

        zyn::test::SetOsClock(
            static_cast<uint64_t>(static_cast<int64_t>(m_nClock) + ageCase.later));
        EXPECT_EQ(KernelEventText(EventFrom(pid, 3).src_path),
                  ageCase.kept ? "/usr/bin/before" : "/usr/bin/after");
    }
}

// The cache holds a fixed number of processes: after that many other senders the first one's
// link is read again.
TEST_F(EbpfEventQueueTest, CacheKeepsAFixedNumberOfProcesses)
{
    LinkExe(6000, "/usr/bin/first");
    // The process is its own parent, here and as the parent of the others below, so no separate
    // parent takes a place in the cache.
    static_cast<void>(EventFrom(6000, 1, 6000, 1));
    LinkExe(6000, "/usr/bin/changed");
    // Adds one process fewer than the capacity, which with 6000 just fills the cache. Were the
    // capacity 4, 6001 to 6003 would join 6000 and the old path would still be found.
    for (uint32_t other = 1; other < CExePathCache::kCapacity; ++other) {
        static_cast<void>(EventFrom(6000 + other, 1, 6000, 1));
    }
    EXPECT_EQ(KernelEventText(EventFrom(6000, 1, 6000, 1).src_path), "/usr/bin/first");

    // One process too many, 6004 in that example, must push out 6000. It was looked up as the
    // parent in all these events, so the test expects use not to prolong an entry's stay.
    static_cast<void>(EventFrom(6000 + CExePathCache::kCapacity, 1, 6000, 1));
    EXPECT_EQ(KernelEventText(EventFrom(6000, 1, 6000, 1).src_path), "/usr/bin/changed");
}

TEST_F(EbpfEventQueueTest, RecordOfAnotherKindProducesNothing)
{
    ebpf_loader_event record = SignalRecord(9);
    record.kind = 2;
    // A record of a kind that is passed over still returns 0, the same as one that became an
    // event.
    EXPECT_EQ(CSecGuardEbpfMgr::OnEbpfEvent(&record), 0);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(EbpfEventQueueTest, QueueKeepsTheOldest200AndAcceptsAgainAfterGetEvent)
{
    for (int32_t sequence = 0; sequence < static_cast<int32_t>(kQueueLimit); ++sequence) {
        const ebpf_loader_event record = SignalRecord(sequence);
        CSecGuardEbpfMgr::OnEbpfEvent(&record);
        // The line is logged by the append that fills the queue: none up to sequence 198, one at
        // 199, the 200th record.
        EXPECT_EQ(QueueFullLines(), sequence + 1 < static_cast<int32_t>(kQueueLimit) ? 0u : 1u);
    }
    const ebpf_loader_event dropped = SignalRecord(200);
    // Finds the queue full: the record is lost and a second line is logged.
    CSecGuardEbpfMgr::OnEbpfEvent(&dropped);
    EXPECT_EQ(QueueFullLines(), 2u);

    kernel_event_ex oldest;
    unsigned int errorCode = 0;
    // Taking signal 0 leaves 199 events, so the next record fits and fills the queue once more.
    ASSERT_TRUE(m_mgr->GetEvent(&oldest, errorCode));
    EXPECT_EQ(oldest.target.process.signal, 0);
    const ebpf_loader_event accepted = SignalRecord(201);
    CSecGuardEbpfMgr::OnEbpfEvent(&accepted);
    EXPECT_EQ(QueueFullLines(), 3u) << "the queue is full again after the append";

    const std::vector<kernel_event_ex> events = Drain();
    ASSERT_EQ(events.size(), kQueueLimit);
    // Signals 1 to 199 stand at indexes 0 to 198 and 201 comes last; the missing 200 is the
    // dropped record. The loop stops before the last event because of that gap.
    for (std::size_t index = 0; index + 1 < events.size(); ++index) {
        EXPECT_EQ(events[index].target.process.signal, static_cast<int32_t>(index + 1));
    }
    EXPECT_EQ(events.back().target.process.signal, 201);
}

TEST_F(EbpfEventQueueTest, EmptyQueueGivesNothingAndLeavesTheErrorCode)
{
    kernel_event_ex event;
    // A known pattern in the event and 77 in the error code reveal a write by a call that has
    // nothing to give.
    std::memset(&event, 0x5a, sizeof(event));
    unsigned int errorCode = 77;
    EXPECT_FALSE(m_mgr->GetEvent(&event, errorCode));
    EXPECT_EQ(errorCode, 77u);
    EXPECT_EQ(event.size, 0x5a5a);
}

TEST_F(EbpfEventQueueTest, ExePathOfAVanishedProcessIsEmpty)
{
    char buffer[16];
    // Filled beforehand, so an empty string proves that the call wrote the terminator itself; the
    // host root has no link for this pid.
    std::memset(buffer, 'z', sizeof(buffer));
    CSecGuardEbpfMgr::ReadProcessExePath(31337, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "");
}

TEST_F(EbpfEventQueueTest, ExePathIsCutToTheBuffer)
{
    sgtest::Symlink("/usr/sbin/sshd", m_root / "/proc/77/exe");
    char buffer[8];
    CSecGuardEbpfMgr::ReadProcessExePath(77, buffer, sizeof(buffer));
    // Seven characters and the NUL fill the 8 bytes.
    EXPECT_STREQ(buffer, "/usr/sb");

    char untouched = 'z';
    CSecGuardEbpfMgr::ReadProcessExePath(77, &untouched, 0);
    EXPECT_EQ(untouched, 'z') << "size 0 writes nothing";
    // No expectation follows: the check is that a null buffer with a non-zero size does not crash
    // the call.
    CSecGuardEbpfMgr::ReadProcessExePath(77, nullptr, sizeof(buffer));
}

// The guard thread takes events while the library delivers them from its program's thread.
class EbpfEventQueueThreads : public sgtest::EbpfMgrTest {};

TEST_F(EbpfEventQueueThreads, EventsFromTheLoaderThreadArriveWholeAndInOrder)
{
    constexpr int32_t kRounds = 5;
    // Sequence 3 travels as signal 3 with pid 5003, so an event mixed from two records fails one
    // of the comparisons below.
    constexpr int32_t kPidOffset = 5000;  // pairs each record's fields
    constexpr auto kRoundLimit = std::chrono::seconds(10);
    ASSERT_TRUE(InitMgr());
    // An ASSERT inside the helper returns from the helper alone; the wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(InstallRunning());
    // Events left in the process-wide queue would come first and break the expected sequence from
    // 0.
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
        // Five rounds of 200 carry sequences 0 to 999. The next round is queued after all of this
        // one has been taken, which keeps the queue within its limit.
        ASSERT_EQ(control.Queue(records), 0);
        // Bounds the wait for a round, so a lost event ends in a failure after 10 seconds and not
        // in an endless loop.
        const auto deadline = std::chrono::steady_clock::now() + kRoundLimit;
        while (next < end && std::chrono::steady_clock::now() < deadline) {
            kernel_event_ex event;
            unsigned int errorCode = 0;
            // An empty queue is normal here, as the other thread may not have delivered yet; the
            // test gives up its time slice and asks again.
            if (!Mgr().GetEvent(&event, errorCode)) {
                std::this_thread::yield();
                continue;
            }
            // `next` advances by one per matching event, so a lost, doubled or reordered event
            // fails at once.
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
