/*
 * Checks the process-wide monitor, which keeps two separate things: a list of counters with totals
 * per key, and a set of callbacks that fill one shared map when queried. The sources here add a
 * pair or unregister callbacks while being asked, and count their calls. Since this state outlives
 * a test, the fixture clears the counters before and after and unregisters its own sources.
 */
#include "MtIntf.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Adds its pair and remembers what the shared map already held when it was asked.
class HealthSource final : public IMtInfo {
public:
    HealthSource(std::string key, std::string value)
        : m_strKey(std::move(key)), m_strValue(std::move(value))
    {
    }

    bool GetExceptionInfo(std::map<std::string, std::string>& info) override
    {
        ++m_nCalls;
        // The copy has to be taken before this source adds its own pair, otherwise it would not
        // show what earlier callbacks had left.
        m_seen = info;
        info[m_strKey] = m_strValue;
        return true;
    }

    std::string m_strKey;
    std::string m_strValue;
    int m_nCalls = 0;
    std::map<std::string, std::string> m_seen;
};

// Unregisters the listed callbacks (itself among them, if listed) when asked.
class UnregisteringSource final : public IMtInfo {
public:
    bool GetExceptionInfo(std::map<std::string, std::string>& /*info*/) override
    {
        ++m_nCalls;
        for (IMtInfo* callback : m_targets) {
            // Calls back into the monitor during its own poll, so the monitor can neither hold a
            // non-recursive lock around the callbacks nor iterate over a list that this call
            // changes.
            CMtIntf::UnRegMtInfoCallback(callback);
        }
        return true;
    }

    std::vector<IMtInfo*> m_targets;
    int m_nCalls = 0;
};

// The monitor is process-wide: leave it as found.
class MtIntf : public ::testing::Test {
protected:
    void SetUp() override { CMtIntf::ClearCounters(); }
    void TearDown() override
    {
        // Both sources are members and die with the fixture, so a registration left behind would
        // dangle. Some tests register one or none of them, so unregistering an unknown callback
        // has to be accepted.
        for (HealthSource* source : {&m_first, &m_second}) {
            CMtIntf::UnRegMtInfoCallback(source);
        }
        CMtIntf::ClearCounters();
    }

    HealthSource m_first{"guard_loop", "stopped"};
    HealthSource m_second{"panic", "0"};
};

TEST_F(MtIntf, CountersAreRecordedInOrderWithTheirFlags)
{
    // One key comes twice with different values and flags: the list must keep four records, while
    // the totals have three keys.
    const std::vector<MtCounterRecord> counters = {
        {"launch_after_reboot", 1, false, true},
        {"self_guard_error", 8, false, true},
        {"launch_after_reboot", 2, true, false},
        {"panic", 1700000000LL, false, false},
    };

    for (const MtCounterRecord& counter : counters) {
        CMtIntf::AddExceptonInfo(counter.key, counter.value, counter.flag1, counter.flag2);
    }

    const std::vector<MtCounterRecord> recorded = CMtIntf::Counters();
    ASSERT_EQ(recorded.size(), counters.size());
    for (std::size_t index = 0; index < counters.size(); ++index) {
        EXPECT_EQ(recorded[index].key, counters[index].key);
        EXPECT_EQ(recorded[index].value, counters[index].value);
        EXPECT_EQ(recorded[index].flag1, counters[index].flag1);
        EXPECT_EQ(recorded[index].flag2, counters[index].flag2);
    }
    // Summed up per key: the last value and how often the key came.
    const std::map<std::string, MtCounterTotal> totals = CMtIntf::CounterTotals();
    ASSERT_EQ(totals.size(), 3U);
    // The values were 1 and then 2, so the total holds the last value, 2, and not the sum, 3.
    EXPECT_EQ(totals.at("launch_after_reboot").lastValue, 2);
    EXPECT_EQ(totals.at("launch_after_reboot").times, 2U);
    EXPECT_EQ(totals.at("self_guard_error").lastValue, 8);
    EXPECT_EQ(totals.at("panic").times, 1U);
    // One call has to empty both the list and the totals.
    CMtIntf::ClearCounters();
    EXPECT_TRUE(CMtIntf::Counters().empty());
    EXPECT_TRUE(CMtIntf::CounterTotals().empty());
}

TEST_F(MtIntf, QueryAsksEveryCallbackWithOneSharedMap)
{
    CMtIntf::RegMtInfoCallback(&m_first);
    CMtIntf::RegMtInfoCallback(&m_second);

    const std::map<std::string, std::string> info = CMtIntf::QueryExceptionInfo();

    EXPECT_EQ(info,
              (std::map<std::string, std::string>{{"guard_loop", "stopped"}, {"panic", "0"}}));
    // Asked second, this source finds the first one's pair but not yet its own, which shows both
    // the order and that the map is shared.
    EXPECT_EQ(m_second.m_seen, (std::map<std::string, std::string>{{"guard_loop", "stopped"}}));
}

TEST_F(MtIntf, CallbackRegisteredTwiceIsAskedOnce)
{
    CMtIntf::RegMtInfoCallback(&m_first);
    // The repeated registration must add no second entry, so the single query below leaves the
    // call count at 1.
    CMtIntf::RegMtInfoCallback(&m_first);

    CMtIntf::QueryExceptionInfo();

    EXPECT_EQ(m_first.m_nCalls, 1);
}

TEST_F(MtIntf, UnregisteredCallbackIsNotAsked)
{
    CMtIntf::RegMtInfoCallback(&m_first);
    CMtIntf::RegMtInfoCallback(&m_second);
    CMtIntf::UnRegMtInfoCallback(&m_first);

    const std::map<std::string, std::string> info = CMtIntf::QueryExceptionInfo();

    EXPECT_EQ(m_first.m_nCalls, 0);
    EXPECT_EQ(info, (std::map<std::string, std::string>{{"panic", "0"}}));
}

}  // namespace

TEST_F(MtIntf, CallbackUnregisteredDuringAPollIsNotAskedAnyMore)
{
    UnregisteringSource remover;
    // The list names the source itself and one that is registered after it, so one poll covers
    // both removing the running callback and removing one still to come.
    remover.m_targets = {&remover, &m_first};
    CMtIntf::RegMtInfoCallback(&remover);
    CMtIntf::RegMtInfoCallback(&m_first);
    CMtIntf::RegMtInfoCallback(&m_second);

    const std::map<std::string, std::string> info = CMtIntf::QueryExceptionInfo();
    // In the first poll remover drops itself and m_first, leaving only m_second. This second poll
    // therefore reaches m_second alone, giving 1, 0 and 2 calls.
    CMtIntf::QueryExceptionInfo();

    EXPECT_EQ(remover.m_nCalls, 1);
    EXPECT_EQ(m_first.m_nCalls, 0);
    EXPECT_EQ(m_second.m_nCalls, 2);
    EXPECT_EQ(info, (std::map<std::string, std::string>{{"panic", "0"}}));
}
