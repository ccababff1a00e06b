#include "ConsoleClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "ConsoleSocket.h"
#include "UniqueFd.h"

namespace console {

namespace {

constexpr unsigned int kConnectTimeoutMs = 2000;
constexpr unsigned int kSendTimeoutMs = 2000;
// A command reaches every agent within the console's own send bound for each.
constexpr std::chrono::seconds kReplyBound(30);
constexpr std::size_t kReadChunk = 4096;
constexpr char kOk[] = "ok";

}  // namespace

bool AskConsole(const std::string& control, const std::string& line, std::string& reply)
{
    zyn::ConsoleAddress address;
    if (!zyn::ParseConsoleAddress(control, address)) {
        reply = "not a console address: " + control;
        return false;
    }
    zyn::detail::CUniqueFd fd(zyn::ConnectConsoleSocket(address, kConnectTimeoutMs));
    if (!fd.Valid() || !zyn::SendConsoleBytes(fd.Get(), line + "\n", kSendTimeoutMs)) {
        reply = "no console at " + control + ": " + std::strerror(errno);
        return false;
    }
    reply.clear();
    const auto deadline = std::chrono::steady_clock::now() + kReplyBound;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd.Get(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        char buffer[kReadChunk];
        const ssize_t got = recv(fd.Get(), buffer, sizeof buffer, 0);
        if (got == 0) {
            return true;
        }
        if (got > 0) {
            reply.append(buffer, static_cast<std::size_t>(got));
        } else if (errno != EAGAIN && errno != EINTR) {
            break;
        }
    }
    reply = "the console at " + control + " did not answer";
    return false;
}

bool IsOkReply(const std::string& reply)
{
    return reply.compare(0, sizeof kOk - 1, kOk) == 0;
}

}  // namespace console
