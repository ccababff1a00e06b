/*
 * Runs CheckAgentTree() over a real directory tree and reads back the error events it sends. The
 * fixture builds the tree below a temporary root and points the agent's paths at it; a case then
 * changes one directory's owner or mode, runs the check and compares the event's text. Sent
 * messages gather until ResetAll(), so a case that counts events has to start from an empty
 * record.
 */
#include "install/AgentTreeCheck.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HostTestControl.h"
#include "MsgTransmit.h"
#include "common/Fixture.h"
#include "common/ScopedAgentPaths.h"

namespace {

constexpr char kErrorEventMessage[] = "T_MSG_QUORVANE_APPERROR";
// A user id no account uses on a test machine.
constexpr uid_t kOtherUser = 54321;

// Collects the "info" text of each recorded message named kErrorEventMessage, in the order sent,
// and skips messages of other names. A payload that does not parse as JSON fails the test but does
// not end the loop.
std::vector<std::string> ErrorEventInfos()
{
    std::vector<std::string> infos;
    for (const SentMsgRecord& sent : GetMsgTransmitInstance()->SentMessages()) {
        if (sent.name != kErrorEventMessage) {
            continue;
        }
        Json::Value body;
        Json::CharReaderBuilder builder;
        std::string errors;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        EXPECT_TRUE(reader->parse(sent.payload.data(), sent.payload.data() + sent.payload.size(),
                                  &body, &errors))
            << errors;
        infos.push_back(body["info"].asString());
    }
    return infos;
}

// The agent's tree in a fresh directory, every part as root leaves it: root's, mode 0755.
class AgentTreeCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the agent tree is checked only for an agent running as root";
        }
        m_strOldCfg = m_paths->GetGlobalCfgPath();
        for (const char* dir :
             {"opt/ostrum/bin", "opt/ostrum/client", "opt/ostrum/conf", "opt/ostrum/Quorvane"}) {
            // The umask can narrow the mode a new directory gets, but chmod sets it exactly.
            sgtest::MakeDirs(m_dir / dir);
            ASSERT_EQ(chmod((m_dir / dir).c_str(), 0755), 0);
        }
        // The root came into being only as a parent of the four directories, so the loop has not
        // set its mode.
        ASSERT_EQ(chmod(Root().c_str(), 0755), 0);
        m_paths->SetOstrumRootPath(Root());
        m_paths->SetOstrumClientPath(Root() + "/client");
        m_paths->SetGlobalCfgPath(Root() + "/conf");
        zyn::test::ResetAll();
    }

    void TearDown() override
    {
        m_paths->SetGlobalCfgPath(m_strOldCfg);
        zyn::test::ResetAll();
    }

    std::string Root() const { return m_dir / "opt/ostrum"; }

    sgtest::TempDir m_dir;
    sgtest::ScopedAgentPaths m_paths;
    std::string m_strOldCfg;
};

// Baseline for the cases below: the untouched tree passes, so a report there comes from the one
// change made.
TEST_F(AgentTreeCheckTest, TreeOfRootWritableByNobodyElseIsNotReported)
{
    EXPECT_TRUE(CheckAgentTree());
    EXPECT_TRUE(ErrorEventInfos().empty());
}

struct InsecureCase {
    const char* name;
    const char* dir;  // below the agent's root; "" for the root itself
    mode_t mode;
    bool otherOwner;
    const char* shown;  // the mode as the event shows it
};

TEST_F(AgentTreeCheckTest, EachInsecureDirectoryIsReportedWithItsOwnerAndMode)
{
    // One write bit is enough: 0770 gives others nothing, yet its group bit 020 is reported. The
    // sticky bit in 01777 excuses nothing, and 0755 fails once the owner is not root.
    const InsecureCase cases[] = {
        {"root writable by its group", "", 0775, false, "0775"},
        {"bin writable by others", "/bin", 0757, false, "0757"},
        {"client of another user", "/client", 0755, true, "0755"},
        {"configuration open to all, sticky", "/conf", 01777, false, "1777"},
        {"install directory writable by its group", "/Quorvane", 0770, false, "0770"},
    };
    for (const InsecureCase& insecure : cases) {
        SCOPED_TRACE(insecure.name);
        const std::string dir = Root() + insecure.dir;
        ASSERT_EQ(chmod(dir.c_str(), insecure.mode), 0);
        const uid_t owner = insecure.otherOwner ? kOtherUser : 0;
        ASSERT_EQ(chown(dir.c_str(), owner, owner), 0);

        EXPECT_FALSE(CheckAgentTree());
        const std::vector<std::string> infos = ErrorEventInfos();
        // The other directories are still in order, so exactly one event is due.
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0], "agent directory " + dir + " is not secure: owner " +
                                std::to_string(owner) + ", mode " + insecure.shown +
                                "; it must belong to root and be writable by nobody else");

        // Owner, mode and message record all go back, or the next case would find two bad
        // directories or count this event again.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
        zyn::test::ResetAll();
    }
}

// Neither a path that does not exist nor an empty client path counts as insecure.
TEST_F(AgentTreeCheckTest, MissingDirectoriesHaveNothingToReport)
{
    sgtest::TempDir empty;
    m_paths->SetOstrumRootPath(empty / "missing");
    m_paths->SetOstrumClientPath("");
    m_paths->SetGlobalCfgPath(empty / "also-missing");
    EXPECT_TRUE(CheckAgentTree());
    EXPECT_TRUE(ErrorEventInfos().empty());
}

}  // namespace
