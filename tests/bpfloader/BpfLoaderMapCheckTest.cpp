#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "BpfLoaderFixture.h"
#include "LoaderMaps.h"
#include "SelfGuardUtil/SelfGuardLog.h"

namespace {

using namespace sgtest;

constexpr char kReaderLogSource[] = "EbpfEventReader";
constexpr char kConfigMap[] = "qv_config";
// Far beyond the second a check may take.
constexpr std::chrono::milliseconds kCheckWait(5000);
constexpr std::chrono::milliseconds kCheckStep(10);
// Large enough for every key and value of the maps below.
constexpr std::size_t kEntryBytes = 64;

// Other processes write the loader's maps while the manager's program thread delivers.
class BpfLoaderMapThreads : public BpfLoaderFixture {
protected:
    uint64_t WaitForMapChanges(uint64_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + kCheckWait;
        uint64_t changes = LoaderStatus().map_changes;
        while (changes < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kCheckStep);
            changes = LoaderStatus().map_changes;
        }
        return changes;
    }
};

// The configuration the loader set: status 1, the first generation of members.
struct Config {
    uint32_t status;
    uint32_t generation;
};

TEST_F(BpfLoaderMapThreads, ASwitchedOffConfigurationIsPutBackAndLogged)
{
    Install();
    ProtectedTree tree(Sandbox().TreeExecutable());
    Protect();
    ASSERT_TRUE(tree.Started());
    const uint32_t config = FindLoaderMap(LoaderStatus(), kConfigMap);
    ASSERT_NE(config, 0u);
    EXPECT_EQ(LoaderStatus().map_changes, 0u);

    const uint32_t key = 0;
    const Config off{0, 0};
    ASSERT_EQ(WriteMapFromAnotherProcess(config, &key, &off), 0);
    ASSERT_EQ(WaitForMapChanges(1), 1u);
    EXPECT_TRUE(m_log.HasLine(kReaderLogSource, SG_LOG_ERROR,
                              "ebpf map qv_config (id " + std::to_string(config) +
                                  ") changed by another process: status 0 generation 0, set "
                                  "status 1 generation 0; restored; programs using it: "));
    ExpectNextRecordFrom(tree.Child(), "USR1", SIGUSR1);
    EXPECT_EQ(LoaderStatus().map_changes, 1u) << "one change, counted once";
}

// Who is protected and who is trusted only the program decides, whoever asks.
TEST_F(BpfLoaderMapThreads, MapsOnlyTheProgramWritesRefuseEveryProcess)
{
    Install();
    const secguard_ebpf_status status = LoaderStatus();
    const unsigned char zeros[kEntryBytes] = {};
    for (const char* name : {"qv_members", "qv_trusted", "qv_agent", "qv_calls", "qv_call_count"}) {
        SCOPED_TRACE(name);
        const uint32_t map = FindLoaderMap(status, name);
        ASSERT_NE(map, 0u);
        EXPECT_EQ(WriteMapFromAnotherProcess(map, zeros, zeros), EPERM);
    }
}

}  // namespace
