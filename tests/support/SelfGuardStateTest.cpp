/*
 * Checks the process-wide values that record the self-guard's state, its switch, whether the old
 * driver is gone and whether removal is forced. The fixture saves the three values that have
 * setters in both directions and writes them back after the test, so the check of the initial
 * values does not depend on test order. The force flag has no way back, so it is set in a child
 * process.
 */
#include "state/SelfGuardState.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

constexpr int kChildPassed = 0;
constexpr int kChildFailed = 1;

constexpr SELF_GUARD_STATE kAllStates[] = {
    SELF_GUARD_STATE_ON,           SELF_GUARD_STATE_OLD_REMOVED, SELF_GUARD_STATE_INIT,
    SELF_GUARD_STATE_REMOVED,      SELF_GUARD_STATE_OFF,         SELF_GUARD_STATE_REMOVING,
    SELF_GUARD_STATE_STOPPING_OLD,
};

// Cells are process-wide: each test puts back what it changed.
class SelfGuardStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_state = GetSelfGuardState();
        m_bSwitch = GetSelfGuardSwitch();
        m_bOldRemoved = OldQuorvaneIsUninstall();
    }

    void TearDown() override
    {
        // The force flag is missing here because it cannot be cleared; a test that set it in this
        // process would change the tests after it.
        SetSelfGuardState(m_state);
        SetSelfGuardSwitch(m_bSwitch);
        SetOldQuorvaneUninstallState(m_bOldRemoved);
    }

    SELF_GUARD_STATE m_state = SELF_GUARD_STATE_INIT;
    bool m_bSwitch = true;
    bool m_bOldRemoved = false;
};

TEST_F(SelfGuardStateTest, CellsHoldTheirInitialValuesAtLoad)
{
    EXPECT_EQ(GetSelfGuardState(), SELF_GUARD_STATE_INIT);
    EXPECT_TRUE(GetSelfGuardSwitch());
    EXPECT_FALSE(OldQuorvaneIsUninstall());
    EXPECT_FALSE(IsForceToUninstall());
    EXPECT_FALSE(IsServiceProtectDisabled());
}

TEST_F(SelfGuardStateTest, EveryStateReadsBackAsWritten)
{
    for (SELF_GUARD_STATE state : kAllStates) {
        SetSelfGuardState(state);
        EXPECT_EQ(GetSelfGuardState(), state);
    }
}

TEST_F(SelfGuardStateTest, SwitchAndOldDriverFlagReadBackAsWritten)
{
    // The two flags get opposite values, so a setter that wrote to the other flag's cell would be
    // noticed. The sequence takes both through a change in each direction.
    for (bool value : {false, true, false}) {
        SetSelfGuardSwitch(value);
        SetOldQuorvaneUninstallState(!value);
        EXPECT_EQ(GetSelfGuardSwitch(), value);
        EXPECT_EQ(OldQuorvaneIsUninstall(), !value);
    }
}

// Nothing can clear the force flag, so it is set in a child process only.
TEST_F(SelfGuardStateTest, ForceToUninstallIsOneWay)
{
    // In this style the child starts the test program afresh and runs this test up to the death
    // statement instead of going on from a bare fork, which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetForceToUninstall();
            SetForceToUninstall();
            SetSelfGuardState(SELF_GUARD_STATE_REMOVED);
            SetSelfGuardSwitch(false);
            _exit(IsForceToUninstall() ? kChildPassed : kChildFailed);
        },
        ::testing::ExitedWithCode(kChildPassed), "");
    // The child had its own copy of the flag, so here it is still unset.
    EXPECT_FALSE(IsForceToUninstall());
}

}  // namespace
