/*
 * Encodes messages to lines and decodes them again, feeds raw chunks to the line splitter, and
 * parses addresses that are then listened on and connected to as real sockets. The tests strip the
 * line feed before decoding, because finding line ends is the splitter's part and the decoder
 * expects the bare text. Each test builds its own messages, splitters and descriptors, so the
 * order in which they run does not matter.
 */
#include "ConsoleWire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ConsoleSocket.h"
#include "common/Fixture.h"

namespace {

using zyn::ConsoleAddress;
using zyn::ConsoleChannel;
using zyn::ConsoleMessage;

std::size_t CountOf(const std::string& text, char wanted)
{
    // Grows by one per match, so "a\nb\n" counts 2 line feeds and would fail the checks below that
    // want exactly 1.
    std::size_t count = 0;
    for (char c : text) {
        count += c == wanted ? 1 : 0;
    }
    return count;
}

TEST(ConsoleWire, EveryMessageTravelsAsOneLineAndReadsBackUnchanged)
{
    // The first body holds three raw line feeds; copied through unescaped they would make four in
    // the line instead of the single one at its end. The others bring quotes, a carriage return
    // and a tab in the trace id, two- and three-byte UTF-8 sequences, and empty strings, which
    // have to come back byte for byte.
    const std::vector<ConsoleMessage> messages = {
        {"T_MSG_QUORVANE_EVENT", "{\n   \"type\" : \"kill\"\n}\n", "", ConsoleChannel::SERVER},
        {"T_MSG_CHECK_RSP", "{\"check\":\"rtap\"}", "trace \"7\"\r\t", ConsoleChannel::SERVER},
        {"T_MSG_IPC_NETWORK_NOTIFY", "{\"network_connect\":0}", "", ConsoleChannel::LOCAL},
        {"T_MSG_LOGIN_RSP", "caf\xc3\xa9 \xe2\x82\xac", "x", ConsoleChannel::LOCAL},
        {"T_MSG_EMPTY", "", "", ConsoleChannel::SERVER},
    };
    for (const ConsoleMessage& message : messages) {
        const std::string line = zyn::EncodeConsoleMessage(message);
        // Has to stop the test here, since back() on an empty string is undefined.
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n') << message.name;
        EXPECT_EQ(CountOf(line, '\n'), 1U) << message.name;

        ConsoleMessage read;
        ASSERT_TRUE(zyn::DecodeConsoleMessage(line.substr(0, line.size() - 1), read))
            << message.name;
        EXPECT_EQ(read.name, message.name);
        EXPECT_EQ(read.body, message.body) << message.name;
        EXPECT_EQ(read.traceId, message.traceId) << message.name;
        EXPECT_EQ(read.channel, message.channel) << message.name;
    }
}

TEST(ConsoleWire, LinesThatAreNotMessagesAreRefusedAndAbsentMembersReadAsDefaults)
{
    struct Case {
        std::string line;
        bool accepted;
    };
    // Only the name is required, and it may not be empty. A member that is present must have the
    // right type: a body is text that may hold JSON, never a nested object. A number has to be
    // positive because 0 stands for an unnumbered message. The run of 100000 open brackets would
    // drive a recursive parser without a depth limit out of stack; it has to come back as an
    // ordinary refusal.
    const std::vector<Case> cases = {
        {R"({"name":"T_MSG_A"})", true},
        {R"({"name":"T_MSG_A","body":"b","traceId":"t","channel":"local"})", true},
        {R"({"name":"T_MSG_A","channel":"server"})", true},
        {R"({"name":"T_MSG_A","channel":"elsewhere"})", false},
        {R"({"name":"","body":"b"})", false},
        {R"({"body":"b"})", false},
        {R"({"name":7})", false},
        {R"({"name":"T_MSG_A","body":{"a":1}})", false},
        {R"({"name":"T_MSG_A","traceId":3})", false},
        {R"({"name":"T_MSG_A","origin":"ab","seq":7})", true},
        {R"({"name":"T_MSG_A","seq":0})", false},
        {R"({"name":"T_MSG_A","seq":-1})", false},
        {R"({"name":"T_MSG_A","seq":"7"})", false},
        {R"({"name":"T_MSG_A","origin":5})", false},
        {R"(["T_MSG_A"])", false},
        {"not json", false},
        {"", false},
        {std::string(100000, '['), false},
    };
    for (const Case& testCase : cases) {
        // Starts from values no case contains, so a decoder that fills in the name before it
        // refuses the line is caught.
        ConsoleMessage read{"untouched", "untouched", "untouched", ConsoleChannel::LOCAL};
        // Cuts the failure text to 60 characters, which keeps the bracket case from flooding the
        // log.
        EXPECT_EQ(zyn::DecodeConsoleMessage(testCase.line, read), testCase.accepted)
            << testCase.line.substr(0, 60);
        if (!testCase.accepted) {
            EXPECT_EQ(read.name, "untouched");
        }
    }
    // With no channel given the message belongs to SERVER, while an unknown channel name is
    // refused above rather than mapped to that default.
    ConsoleMessage bare;
    ASSERT_TRUE(zyn::DecodeConsoleMessage(R"({"name":"T_MSG_A"})", bare));
    EXPECT_EQ(bare.body, "");
    EXPECT_EQ(bare.traceId, "");
    EXPECT_EQ(bare.channel, ConsoleChannel::SERVER);
}

// A kept line is numbered as it goes out; encoded with its number or stamped afterwards, it
// reads back the same, and a line without one reads as unnumbered.
TEST(ConsoleWire, ANumberedLineCarriesItsOriginAndNumberEitherWay)
{
    // The body contains a brace and an escaped quote of its own, so stamping that looked for its
    // insertion point by a careless scan could land inside the body.
    const ConsoleMessage message{"T_MSG_QUORVANE_EVENT", "{\"a\":\"{\\\"\"}", "t",
                                 ConsoleChannel::SERVER};
    // The number is 2^64 - 1, the largest a 64-bit unsigned value holds. Reading it through a
    // double would round it and a signed type cannot hold it, so equality below proves the full
    // range survives.
    const zyn::ConsoleNumber number{"0123456789abcdef0123456789abcdef", 18446744073709551615ULL};
    const std::string plain = zyn::EncodeConsoleMessage(message);
    // The two lines are compared by what they decode to, not byte for byte, so their members may
    // stand in a different order.
    for (const std::string& line : {zyn::EncodeConsoleMessage(message, number),
                                    zyn::StampConsoleLine(plain, number.origin, number.seq)}) {
        EXPECT_EQ(CountOf(line, '\n'), 1U) << line;
        ConsoleMessage read;
        zyn::ConsoleNumber readNumber;
        ASSERT_TRUE(zyn::DecodeConsoleMessage(line.substr(0, line.size() - 1), read, readNumber))
            << line;
        EXPECT_EQ(read.name, message.name);
        EXPECT_EQ(read.body, message.body);
        EXPECT_EQ(read.traceId, message.traceId);
        EXPECT_EQ(readNumber.origin, number.origin);
        EXPECT_EQ(readNumber.seq, number.seq);
    }
    ConsoleMessage read;
    // Filled beforehand to show that decoding an unnumbered line clears the old origin and number;
    // otherwise a caller reusing the variable would take this message for number 9.
    zyn::ConsoleNumber unnumbered{"left over", 9};
    ASSERT_TRUE(zyn::DecodeConsoleMessage(plain.substr(0, plain.size() - 1), read, unnumbered));
    EXPECT_EQ(unnumbered.origin, "");
    EXPECT_EQ(unnumbered.seq, 0U);
}

TEST(ConsoleWire, SplitterJoinsChunksCutsAtLineFeedsAndRefusesAnEndlessLine)
{
    zyn::CConsoleLineSplitter splitter;
    // The first chunk yields "first" without its carriage return and leaves "sec" waiting.
    // "ond\n\n" then completes "second" and adds an empty line. Next returning true with empty
    // text is therefore a real line, while false means that no complete line is there yet.
    const std::string stream = "first\r\nsec";
    ASSERT_TRUE(splitter.Append(stream.data(), stream.size()));
    std::string line;
    ASSERT_TRUE(splitter.Next(line));
    EXPECT_EQ(line, "first");
    EXPECT_FALSE(splitter.Next(line));
    ASSERT_TRUE(splitter.Append("ond\n\n", 5));
    ASSERT_TRUE(splitter.Next(line));
    EXPECT_EQ(line, "second");
    ASSERT_TRUE(splitter.Next(line));
    EXPECT_EQ(line, "");
    EXPECT_FALSE(splitter.Next(line));

    // One byte below the limit plus "x" makes a line of exactly the limit, which passes. Its line
    // feed starts the count afresh, although nothing has been taken out with Next, so the limit
    // holds per line and not for all buffered bytes. The second run then reaches the limit plus
    // one with "xx" and is refused.
    const std::string most(zyn::kConsoleMaxLineBytes - 1, 'x');
    zyn::CConsoleLineSplitter bounded;
    EXPECT_TRUE(bounded.Append(most.data(), most.size()));
    EXPECT_TRUE(bounded.Append("x\n", 2));
    EXPECT_TRUE(bounded.Append(most.data(), most.size()));
    EXPECT_FALSE(bounded.Append("xx", 2));
    // A line ended in the same chunk that carries it past the limit is refused as well.
    zyn::CConsoleLineSplitter oneChunk;
    const std::string over = std::string(zyn::kConsoleMaxLineBytes + 1, 'y') + "\n";
    EXPECT_FALSE(oneChunk.Append(over.data(), over.size()));
}

TEST(ConsoleAddress, OnlyLoopbackTcpAndUnixSocketsAreAccepted)
{
    struct Case {
        std::string text;
        bool accepted;
        std::string formatted;  // what reads back; empty when refused
    };
    const std::vector<Case> cases = {
        {"unix:/run/ostrum/console.sock", true, "unix:/run/ostrum/console.sock"},
        {"tcp:127.0.0.1:7400", true, "tcp:127.0.0.1:7400"},
        {"tcp:127.3.4.5:0", true, "tcp:127.3.4.5:0"},
        {"tcp:localhost:65535", true, "tcp:127.0.0.1:65535"},
        {"tcp:[::1]:7400", true, "tcp:[::1]:7400"},
        {"tcp:10.0.0.1:7400", false, ""},
        {"tcp:0.0.0.0:7400", false, ""},
        {"tcp:[::]:7400", false, ""},
        {"tcp:console.example:7400", false, ""},
        {"tcp:127.0.0.1:65536", false, ""},
        {"tcp:127.0.0.1:", false, ""},
        {"tcp:127.0.0.1:-1", false, ""},
        {"tcp:127.0.0.1", false, ""},
        {"127.0.0.1:7400", false, ""},
        {"unix:", false, ""},
        {"unix:/" + std::string(200, 'd'), false, ""},
        {"", false, ""},
    };
    for (const Case& testCase : cases) {
        ConsoleAddress address;
        EXPECT_EQ(zyn::ParseConsoleAddress(testCase.text, address), testCase.accepted)
            << testCase.text;
        if (testCase.accepted) {
            EXPECT_EQ(zyn::FormatConsoleAddress(address), testCase.formatted);
        }
    }
}

TEST(ConsoleAddress, SocketsAreNonBlockingAndCloseOnExecAndAStaleSocketFileIsReplaced)
{
    sgtest::TempDir dir;
    ConsoleAddress address;
    ASSERT_TRUE(zyn::ParseConsoleAddress("unix:" + dir / "console.sock", address));
    const int first = zyn::ListenConsoleSocket(address);
    ASSERT_GE(first, 0);
    close(first);  // leaves the socket file behind, as a console that died would
    // Binding to a path that already exists fails with EADDRINUSE, so this succeeds only if the
    // stale file is removed first.
    const int listener = zyn::ListenConsoleSocket(address);
    ASSERT_GE(listener, 0);
    // The kernel queues the connection on the listener, so connecting can finish before accept is
    // called and one thread can play both ends.
    const int client = zyn::ConnectConsoleSocket(address, 1000);
    ASSERT_GE(client, 0);
    const int accepted = zyn::AcceptConsoleSocket(listener);
    ASSERT_GE(accepted, 0);

    for (int fd : {listener, client, accepted}) {
        // Close-on-exec belongs to the descriptor and non-blocking to the open file, hence the two
        // different queries. On Linux an accepted socket inherits neither from its listener, which
        // is why it is checked separately.
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
    }
    for (int fd : {listener, client, accepted}) {
        close(fd);
    }

    // Replacing is limited to sockets: a regular file at the address makes listening fail and
    // keeps its content.
    ConsoleAddress regular;
    ASSERT_TRUE(zyn::ParseConsoleAddress("unix:" + dir / "file", regular));
    sgtest::WriteFile(dir / "file", "keep");
    EXPECT_LT(zyn::ListenConsoleSocket(regular), 0);
    EXPECT_EQ(sgtest::ReadFile(dir / "file"), "keep");
}

TEST(ConsoleAddress, TcpListenerOnPortZeroTellsThePortItGot)
{
    ConsoleAddress requested;
    ASSERT_TRUE(zyn::ParseConsoleAddress("tcp:127.0.0.1:0", requested));
    const int listener = zyn::ListenConsoleSocket(requested);
    ASSERT_GE(listener, 0);
    // The request keeps port 0; the port the system picked appears only in this second address,
    // and that is the one a client can connect to.
    ConsoleAddress bound;
    ASSERT_TRUE(zyn::BoundConsoleAddress(listener, requested, bound));
    EXPECT_NE(bound.port, 0);
    const int client = zyn::ConnectConsoleSocket(bound, 1000);
    // Does not abort on failure, so both closes below still run.
    EXPECT_GE(client, 0);
    close(client);
    close(listener);
}

TEST(ConsoleAddress, ConnectingWhereNothingListensFailsAtOnce)
{
    sgtest::TempDir dir;
    ConsoleAddress address;
    ASSERT_TRUE(zyn::ParseConsoleAddress("unix:" + dir / "absent.sock", address));
    EXPECT_LT(zyn::ConnectConsoleSocket(address, 1000), 0);
    // The error number must outlast any cleanup inside the connect call, so that a caller can tell
    // an absent socket file from other failures.
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
