#include "ConsoleServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ConsoleClient.h"
#include "MsgTransmit.h"
#include "common/Fixture.h"
#include "host/WaitUntil.h"

namespace {

using hosttest::WaitUntil;

class RecordingHandler : public IProtocolHandler {
public:
    void handler(const std::string& message) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bodies.push_back(message);
    }

    std::vector<std::string> Bodies()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bodies;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_bodies;
};

// A console serving on Unix sockets in a fresh directory, on a thread of its own, with an
// agent's channel to connect to it.
class ConsoleServerThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pOut = std::fopen((m_dir / "shown.txt").c_str(), "w");
        ASSERT_NE(m_pOut, nullptr);
        console::CConsoleServer::Options options;
        options.listen = "unix:" + m_dir / "agents.sock";
        options.control = "unix:" + m_dir / "control.sock";
        options.record = m_dir / "record.jsonl";
        options.out = m_pOut;
        m_pServer = std::make_unique<console::CConsoleServer>(options);
        std::string error;
        ASSERT_TRUE(m_pServer->Start(error)) << error;
        m_thread = std::thread([this] { m_pServer->Run(); });
    }

    void TearDown() override
    {
        m_channel.UseConsole(std::string());
        if (m_thread.joinable()) {
            m_pServer->RequestStop();
            m_thread.join();
        }
        if (m_pOut != nullptr) {
            std::fclose(m_pOut);
        }
    }

    std::string Ask(const std::string& line)
    {
        std::string reply;
        EXPECT_TRUE(console::AskConsole(m_pServer->ControlAddress(), line, reply)) << reply;
        return reply;
    }

    std::string Record() { return sgtest::ReadFile(m_dir / "record.jsonl"); }

    sgtest::TempDir m_dir;
    std::FILE* m_pOut = nullptr;
    std::unique_ptr<console::CConsoleServer> m_pServer;
    std::thread m_thread;
    CMsgTransmit m_channel;
};

TEST_F(ConsoleServerThreads, CommandsReachTheAgentAndWhatItSendsIsRecordedAndShown)
{
    EXPECT_EQ(Ask("agents"), "error: no agent connected\n");
    EXPECT_EQ(Ask("protect on"), "error: no agent connected\n");
    RecordingHandler checks;
    ASSERT_TRUE(m_channel.AddProtocolHandler("T_MSG_CHECK", &checks));
    ASSERT_TRUE(m_channel.UseConsole(m_pServer->AgentAddress()));
    ASSERT_TRUE(WaitUntil([&] { return m_channel.IsConsoleConnected(); }));
    ASSERT_TRUE(WaitUntil([&] { return console::IsOkReply(Ask("agents")); }));

    const std::string reply = Ask("install --no-kernel-gray");
    EXPECT_TRUE(console::IsOkReply(reply)) << reply;
    ASSERT_TRUE(WaitUntil([&] { return checks.Bodies().size() == 1; }));
    EXPECT_NE(checks.Bodies().front().find("\"view_type\":\"--quorvane-config\""),
              std::string::npos);

    const std::string report =
        "{\n   \"dstPath\" : \"/opt/f\",\n   \"kernelMode\" : \"ko\",\n"
        "   \"srcPid\" : 0,\n   \"type\" : \"unlink\"\n}\n";
    ASSERT_TRUE(m_channel.SendMsg("T_MSG_QUORVANE_EVENT", report, "", 2, 0));
    ASSERT_TRUE(
        WaitUntil([&] { return Record().find("T_MSG_QUORVANE_EVENT") != std::string::npos; }));

    const std::string record = Record();
    EXPECT_NE(record.find("\"event\":\"connected\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"direction\":\"out\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"direction\":\"in\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"shown\":\"TAMPER unlink [ko]: an unknown process tried to unlink "
                          "protected file /opt/f\""),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("\"json\":{\"dstPath\":\"/opt/f\""), std::string::npos) << record;
    std::fflush(m_pOut);
    EXPECT_NE(sgtest::ReadFile(m_dir / "shown.txt").find("agent 1  TAMPER unlink"),
              std::string::npos);
    m_channel.RemoveProtocolHandler("T_MSG_CHECK", &checks);
}

TEST_F(ConsoleServerThreads, AnAgentThatGoesAwayIsRecordedAndQuitStopsTheConsole)
{
    ASSERT_TRUE(m_channel.UseConsole(m_pServer->AgentAddress()));
    ASSERT_TRUE(WaitUntil([&] { return console::IsOkReply(Ask("agents")); }));
    ASSERT_TRUE(m_channel.UseConsole(std::string()));
    ASSERT_TRUE(WaitUntil([&] { return Record().find("disconnected") != std::string::npos; }));
    EXPECT_EQ(Ask("agents"), "error: no agent connected\n");
    EXPECT_EQ(Ask("bogus").rfind("error: unknown command bogus", 0), 0U);

    EXPECT_EQ(Ask("quit"), "ok: stopping\n");
    m_thread.join();
}

TEST(ConsoleServer, RefusesAddressesItCannotServeAndARecordItCannotWrite)
{
    sgtest::TempDir dir;
    struct Case {
        std::string listen;
        std::string record;
    };
    const std::vector<Case> cases = {
        {"tcp:10.1.2.3:7400", ""},
        {"unix:" + dir / "a.sock", dir / "missing/record.jsonl"},
    };
    for (const Case& testCase : cases) {
        console::CConsoleServer::Options options;
        options.listen = testCase.listen;
        options.record = testCase.record;
        console::CConsoleServer server(options);
        std::string error;
        EXPECT_FALSE(server.Start(error)) << testCase.listen;
        EXPECT_FALSE(error.empty());
    }
    std::string reply;
    EXPECT_FALSE(console::AskConsole("unix:" + dir / "nobody.sock", "agents", reply));
    EXPECT_NE(reply.find("no console at"), std::string::npos);
}

}  // namespace
