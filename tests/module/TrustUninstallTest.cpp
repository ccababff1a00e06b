/*
 * Checks who may remove the agent, against a fake process table and a path singleton that holds
 * the agent's root. IsTrustUninstallApp judges the parent process by its path; IsTrustUninstall
 * accepts that too, and otherwise needs that no update and no other agent is running. A test sets
 * the root and the parent's entry before it asks. The singleton outlives a test object, so the
 * fixture creates and removes it around every test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OstrumPathInfo.h"
#include "common/FakeProcessUtil.h"
#include "module/ModuleSelfGuard.h"
#include "state/Singleton.h"

namespace {

constexpr int kSelfPid = 500;
constexpr int kParentPid = 400;

// The agent's root as the host names it, and a fake process table whose current process is
// kSelfPid, started by kParentPid.
class TrustTest : public testing::Test {
protected:
    TrustTest() : m_pPaths(CSingleton<zyn::COstrumPathInfo>::NewInstance())
    {
        m_processes->SetCurrentPid(kSelfPid);
        m_processes->SetCurrentParentPid(kParentPid);
    }

    ~TrustTest() override { CSingleton<zyn::COstrumPathInfo>::RemoveInstance(); }

    void SetParent(const std::string& path)
    {
        // The table tests call this repeatedly for one pid without a Remove, so they rely on Add
        // replacing the entry.
        m_processes->Add(kParentPid, {1, "parent", path, path, "", false});
    }

    sgtest::ScopedFakeProcessUtil m_processes;
    zyn::COstrumPathInfo* m_pPaths;
};

TEST_F(TrustTest, ParentIsTrustedOnlyInsideTheAgentRootOnWholeComponents)
{
    struct TrustCase {
        const char* root;
        const char* parent;
        bool trusted;
    };
    // Trailing slashes on the root are ignored and backslashes count as separators.
    // /opt/ostrum-evil shares the text prefix but not the component, and the root itself is not
    // inside itself.
    const TrustCase cases[] = {
        {"/opt/ostrum", "/opt/ostrum/bin/Braxell", true},
        {"/opt/ostrum/", "/opt/ostrum/bin/Braxell", true},
        {"/opt/ostrum//", "/opt/ostrum/uninstall", true},
        {"/opt/ostrum", "/opt/ostrum-evil/x", false},
        {"/opt/ostrum/", "/opt/ostrum-evil/x", false},
        {"/opt/ostrum", "/opt/ostrum", false},
        {"/opt/ostrum", "/opt/other/bin/Braxell", false},
        {"/opt/ostrum", "\\opt\\ostrum\\bin\\Braxell", true},
        {"/opt/ostrum", "\\opt\\ostrum-evil\\x", false},
        {"", "/opt/ostrum/bin/Braxell", false},
        {"/opt/ostrum", "", false},
    };
    for (const TrustCase& trust : cases) {
        SCOPED_TRACE(std::string(trust.root) + " | " + trust.parent);
        m_pPaths->SetOstrumRootPath(trust.root);
        SetParent(trust.parent);
        EXPECT_EQ(IsTrustUninstallApp(), trust.trusted);
    }
}

TEST_F(TrustTest, NoParentOrNoPathInformationIsNotTrusted)
{
    m_pPaths->SetOstrumRootPath("/opt/ostrum");
    SetParent("/opt/ostrum/bin/Braxell");
    // Proves the setup is trusted, so each refusal below comes from the one thing changed.
    ASSERT_TRUE(IsTrustUninstallApp());
    for (const int parent : {0, -1}) {
        m_processes->SetCurrentParentPid(parent);
        EXPECT_FALSE(IsTrustUninstallApp()) << parent;
    }
    m_processes->SetCurrentParentPid(kParentPid);
    CSingleton<zyn::COstrumPathInfo>::RemoveInstance();
    EXPECT_FALSE(IsTrustUninstallApp());
    // Gives the fixture's destructor an instance to remove again.
    m_pPaths = CSingleton<zyn::COstrumPathInfo>::NewInstance();
}

TEST_F(TrustTest, UntrustedCallerMayRemoveOnlyWithNoUpdateAndNoOtherAgentRunning)
{
    m_pPaths->SetOstrumRootPath("/opt/ostrum");
    SetParent("/usr/bin/bash");
    struct AgentCase {
        const char* name;
        bool updateRunning;
        std::vector<int> agentPids;
        bool trusted;
    };
    const AgentCase cases[] = {
        {"no agent listed", false, {}, true},
        {"only this process", false, {kSelfPid}, true},
        {"another agent", false, {kSelfPid, 900}, false},
        {"an update running", true, {}, false},
    };
    for (const AgentCase& agent : cases) {
        SCOPED_TRACE(agent.name);
        // Clears the previous row's entries; the parent's stays. On the first row none of these
        // pids is listed yet.
        for (const int pid : {kSelfPid, 900, 902}) {
            m_processes->Remove(pid);
        }
        for (const int pid : agent.agentPids) {
            m_processes->Add(pid, {1, "Braxell", "/opt/ostrum/bin/Braxell", "Braxell", "", false});
        }
        if (agent.updateRunning) {
            m_processes->Add(902,
                             {1, "BraxellUpdate", "/opt/ostrum/bin/BraxellUpdate", "", "", false});
        }
        EXPECT_EQ(IsTrustUninstall(), agent.trusted);
    }
    // A trusted parent needs nothing else.
    SetParent("/opt/ostrum/bin/uninstall");
    // 902 is still listed from the last row, so an update and another agent are both present here.
    m_processes->Add(900, {1, "Braxell", "/opt/ostrum/bin/Braxell", "Braxell", "", false});
    EXPECT_TRUE(IsTrustUninstall());
}

}  // namespace
