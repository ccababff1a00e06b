/*
 * Plays the console's end for host tests: it listens at an address, serves one agent at a time and
 * exchanges messages as lines. Construction already starts listening, but AcceptAgent has to
 * succeed before anything can be sent. Received bytes gather in the splitter, are decoded, and
 * pass through Held, which can acknowledge numbered messages and drop repeats.
 */
#include "host/FakeConsole.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "ConsoleStreamIo.h"

namespace hosttest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned int kOpenTimeoutMs = 5000;
constexpr unsigned int kSendTimeoutMs = 5000;

// A fixed end point lets several waits share one time budget, and the steady clock ignores changes
// to the system time.
Clock::time_point DeadlineIn(unsigned int timeoutMs)
{
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

CFakeConsole::CFakeConsole(const std::string& address, const zyn::ConsoleCredentials& credentials)
{
    zyn::ConsoleAddress parsed;
    EXPECT_TRUE(zyn::ParseConsoleAddress(address, parsed)) << address;
    std::string error;
    EXPECT_TRUE(m_trust.Init(parsed, zyn::ConsoleSide::ACCEPTING, credentials, error)) << error;
    // Must be set before Listen, which takes the requested address from it.
    m_bound = parsed;
    Listen();
}

CFakeConsole::~CFakeConsole()
{
    StopListening();
}

void CFakeConsole::Listen()
{
    StopListening();
    // The bound address replaces the request: after asking for port 0, a later Listen asks for the
    // port obtained the first time, so agents find the console where it was.
    const zyn::ConsoleAddress requested = m_bound;
    m_nListener = zyn::ListenConsoleSocket(requested);
    ASSERT_GE(m_nListener, 0) << "console cannot listen at " << Address();
    ASSERT_TRUE(zyn::BoundConsoleAddress(m_nListener, requested, m_bound));
}

void CFakeConsole::StopListening()
{
    if (m_nListener >= 0) {
        close(m_nListener);
        // Keeps a second call, such as the destructor's, from closing a descriptor number that has
        // since been reused.
        m_nListener = -1;
    }
}

bool CFakeConsole::AcceptAgent(unsigned int timeoutMs)
{
    m_pAgent.reset();
    // Half a line from the previous agent must not be joined to the first bytes of the next. The
    // held numbers stay, so messages resent after a reconnect are still recognised.
    m_splitter = zyn::CConsoleLineSplitter();
    if (zyn::WaitForConsoleSocket(m_nListener, POLLIN, DeadlineIn(timeoutMs), -1) !=
        zyn::SocketWait::READY) {
        m_strRefusal = "no agent came";
        return false;
    }
    const int fd = zyn::AcceptConsoleSocket(m_nListener);
    if (fd < 0) {
        m_strRefusal = "accept failed";
        return false;
    }
    std::unique_ptr<zyn::IConsoleStream> agent = m_trust.Wrap(fd);
    if (zyn::OpenConsoleStream(*agent, kOpenTimeoutMs, -1, m_strRefusal) !=
        zyn::StreamOpening::OPENED) {
        return false;
    }
    // Stored only once opened; a stream that fails to open is destroyed on return.
    m_pAgent = std::move(agent);
    return true;
}

void CFakeConsole::BreakAgent()
{
    if (m_pAgent != nullptr) {
        shutdown(m_pAgent->Fd(), SHUT_RDWR);
        m_pAgent.reset();
    }
}

bool CFakeConsole::Send(const zyn::ConsoleMessage& message)
{
    return SendRaw(zyn::EncodeConsoleMessage(message));
}

bool CFakeConsole::SendRaw(const std::string& bytes)
{
    return m_pAgent != nullptr && zyn::WriteConsoleStream(*m_pAgent, bytes, kSendTimeoutMs);
}

bool CFakeConsole::Receive(zyn::ConsoleMessage& message, unsigned int timeoutMs)
{
    zyn::ConsoleNumber ignored;
    return Receive(message, ignored, timeoutMs);
}

bool CFakeConsole::Receive(zyn::ConsoleMessage& message, zyn::ConsoleNumber& number,
                           unsigned int timeoutMs)
{
    const Clock::time_point deadline = DeadlineIn(timeoutMs);
    std::string line;
    // Repeats are skipped within the same deadline, while an undecodable line ends the call.
    do {
        if (!NextLine(line, deadline) || !zyn::DecodeConsoleMessage(line, message, number)) {
            return false;
        }
    } while (!Held(number));
    return true;
}

bool CFakeConsole::NextLine(std::string& line, std::chrono::steady_clock::time_point deadline)
{
    // Buffered lines come first, even when the agent is gone or the deadline has passed.
    while (!m_splitter.Next(line)) {
        if (m_pAgent == nullptr) {
            return false;
        }
        if (zyn::ReadConsoleLines(*m_pAgent, m_splitter) != zyn::StreamLines::OPEN) {
            // Lines that came before the end still count.
            m_pAgent.reset();
            continue;
        }
        // Without this look, a line just read would sit unnoticed while the wait below ran out.
        if (m_splitter.Next(line)) {
            break;
        }
        if (zyn::WaitForConsoleSocket(m_pAgent->Fd(), POLLIN, deadline, -1) !=
            zyn::SocketWait::READY) {
            return false;
        }
    }
    return true;
}

bool CFakeConsole::Held(const zyn::ConsoleNumber& number)
{
    if (!m_bAcknowledging || number.seq == 0) {
        return true;
    }
    // A new origin starts at 0, so its first number is fresh. With 5 held, 4 is a repeat and is
    // answered with 5 again; 6 is fresh and answered with 6.
    uint64_t& held = m_held[number.origin];
    const bool fresh = number.seq > held;
    held = std::max(held, number.seq);
    zyn::ConsoleMessage ack;
    ack.name = zyn::kConsoleAckMsg;
    // An agent already gone takes no acknowledgement; it sends the message again.
    static_cast<void>(SendRaw(zyn::EncodeConsoleMessage(ack, {number.origin, held})));
    return fresh;
}

bool CFakeConsole::WaitForMessage(const std::string& name, zyn::ConsoleMessage& message,
                                  unsigned int timeoutMs)
{
    const Clock::time_point deadline = DeadlineIn(timeoutMs);
    while (Clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!Receive(message, static_cast<unsigned int>(left.count()))) {
            return false;
        }
        // Messages with other names are consumed and lost, and the last one stays in the output
        // when the wait fails.
        if (message.name == name) {
            return true;
        }
    }
    return false;
}

}  // namespace hosttest
