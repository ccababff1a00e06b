#include "ConsoleClient.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "ConsoleCommands.h"
#include "ConsoleSocket.h"
#include "ConsoleStreamIo.h"
#include "ConsoleTrust.h"

namespace console {

namespace {

constexpr unsigned int kConnectTimeoutMs = 2000;
constexpr unsigned int kOpenTimeoutMs = 2000;
constexpr unsigned int kSendTimeoutMs = 2000;
// A command reaches every agent within the console's own send bound for each.
constexpr std::chrono::seconds kReplyBound(30);
constexpr std::size_t kReadChunk = 4096;
constexpr char kOk[] = "ok";
constexpr char kError[] = "error: ";

// Reads the reply up to the end of the stream; false when it did not end in time.
bool ReadReply(zyn::IConsoleStream& stream, std::string& reply)
{
    const auto deadline = std::chrono::steady_clock::now() + kReplyBound;
    while (true) {
        char buffer[kReadChunk];
        std::size_t moved = 0;
        const zyn::IConsoleStream::Step step = stream.Read(buffer, sizeof buffer, moved);
        reply.append(buffer, moved);
        if (step == zyn::IConsoleStream::Step::FAILED) {
            return true;
        }
        if (step != zyn::IConsoleStream::Step::DONE &&
            zyn::WaitForConsoleSocket(stream.Fd(), zyn::EventsFor(step), deadline, -1) !=
                zyn::SocketWait::READY) {
            return false;
        }
    }
}

}  // namespace

bool AskConsole(const std::string& control, const zyn::ConsoleCredentials& credentials,
                const std::string& line, std::string& reply)
{
    // Said here, as the console would say it: it could not answer a line it stops reading.
    if (line.size() > kMaxCommandBytes) {
        reply = std::string(kError) + CConsoleCommands::TooLongText();
        return true;
    }
    zyn::ConsoleAddress address;
    if (!zyn::ParseConsoleAddress(control, address)) {
        reply = "not a console address: " + control;
        return false;
    }
    zyn::CConsoleTrust trust;
    std::string why;
    if (!trust.Init(address, zyn::ConsoleSide::CONNECTING, credentials, why)) {
        reply = "cannot reach " + control + ": " + why;
        return false;
    }
    const int fd = zyn::ConnectConsoleSocket(address, kConnectTimeoutMs);
    if (fd < 0) {
        reply = "no console at " + control + ": " + std::strerror(errno);
        return false;
    }
    const std::unique_ptr<zyn::IConsoleStream> stream = trust.Wrap(fd);
    if (zyn::OpenConsoleStream(*stream, kOpenTimeoutMs, -1, why) != zyn::StreamOpening::OPENED) {
        reply = "the console at " + control + " is refused: " + why;
        return false;
    }
    reply.clear();
    const bool written = zyn::WriteConsoleStream(*stream, line + "\n", kSendTimeoutMs);
    if (written && !ReadReply(*stream, reply)) {
        reply = "the console at " + control + " did not answer";
        return false;
    }
    if (reply.empty()) {
        // Over TLS 1.3 a console refuses this client's certificate only after this side's
        // handshake is done: its alert, when one came, says so.
        const std::string refusal = stream->Refusal();
        reply = "the console at " + control + " closed the connection without a reply" +
                (refusal.empty() ? std::string() : ": " + refusal);
        return false;
    }
    return true;
}

bool IsOkReply(const std::string& reply)
{
    return reply.compare(0, sizeof kOk - 1, kOk) == 0;
}

}  // namespace console
