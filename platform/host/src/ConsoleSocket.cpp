#include "ConsoleSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "UniqueFd.h"

namespace zyn {

namespace {

using detail::CUniqueFd;

constexpr char kTcpPrefix[] = "tcp:";
constexpr char kUnixPrefix[] = "unix:";
constexpr char kLocalhost[] = "localhost";
constexpr char kLoopbackV4[] = "127.0.0.1";
constexpr char kPortSeparator = ':';
constexpr char kOpenBracket = '[';
constexpr char kCloseBracket = ']';
constexpr unsigned long kMaxPort = 65535;
constexpr std::size_t kMaxPortDigits = 5;
constexpr uint32_t kLoopbackNet = 0x7f000000;  // 127.0.0.0/8
constexpr uint32_t kLoopbackMask = 0xff000000;
constexpr int kListenBacklog = 16;
constexpr int kSocketFlags = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool ParsePort(const std::string& text, uint16_t& port)
{
    if (text.empty() || text.size() > kMaxPortDigits ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::stoul(text);
    if (value > kMaxPort) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

bool IsLoopbackHost(const std::string& host)
{
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) & kLoopbackMask) == kLoopbackNet;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool ParseTcp(const std::string& rest, ConsoleAddress& address)
{
    const std::size_t colon = rest.rfind(kPortSeparator);
    if (colon == std::string::npos) {
        return false;
    }
    std::string host = rest.substr(0, colon);
    if (host.size() >= 2 && host.front() == kOpenBracket && host.back() == kCloseBracket) {
        host = host.substr(1, host.size() - 2);
    }
    if (host == kLocalhost) {
        host = kLoopbackV4;
    }
    ConsoleAddress parsed;
    parsed.kind = ConsoleAddress::TCP;
    parsed.host = host;
    if (!IsLoopbackHost(host) || !ParsePort(rest.substr(colon + 1), parsed.port)) {
        return false;
    }
    address = parsed;
    return true;
}

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;

    sockaddr* Get() { return reinterpret_cast<sockaddr*>(&storage); }
};

bool ToSocketAddress(const ConsoleAddress& address, SocketAddress& out)
{
    if (address.kind == ConsoleAddress::UNIX) {
        sockaddr_un* un = reinterpret_cast<sockaddr_un*>(&out.storage);
        if (address.path.empty() || address.path.size() >= sizeof un->sun_path) {
            return false;
        }
        un->sun_family = AF_UNIX;
        std::memcpy(un->sun_path, address.path.c_str(), address.path.size() + 1);
        out.length = sizeof(sockaddr_un);
        out.family = AF_UNIX;
        return true;
    }
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(address.port);
        out.length = sizeof(sockaddr_in);
        out.family = AF_INET;
        return true;
    }
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (inet_pton(AF_INET6, address.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address.port);
        out.length = sizeof(sockaddr_in6);
        out.family = AF_INET6;
        return true;
    }
    return false;
}

// Milliseconds left until the deadline, at least 0.
int RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True when the descriptor became ready for `events` before the deadline.
bool WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    while (true) {
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            errno = ETIMEDOUT;
        }
        return ready > 0;
    }
}

bool FinishConnect(int fd, unsigned int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!WaitReady(fd, POLLOUT, deadline)) {
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return false;
    }
    errno = error;
    return error == 0;
}

// A Unix socket file outlives its listener; anything else at the path is left alone.
void RemoveStaleSocket(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        unlink(path.c_str());
    }
}

}  // namespace

bool ParseConsoleAddress(const std::string& text, ConsoleAddress& address)
{
    if (StartsWith(text, kUnixPrefix)) {
        ConsoleAddress parsed;
        parsed.kind = ConsoleAddress::UNIX;
        parsed.path = text.substr(std::strlen(kUnixPrefix));
        SocketAddress check;
        if (!ToSocketAddress(parsed, check)) {
            return false;
        }
        address = parsed;
        return true;
    }
    return StartsWith(text, kTcpPrefix) && ParseTcp(text.substr(std::strlen(kTcpPrefix)), address);
}

std::string FormatConsoleAddress(const ConsoleAddress& address)
{
    if (address.kind == ConsoleAddress::UNIX) {
        return kUnixPrefix + address.path;
    }
    const bool v6 = address.host.find(kPortSeparator) != std::string::npos;
    const std::string host = v6 ? kOpenBracket + address.host + kCloseBracket : address.host;
    return kTcpPrefix + host + kPortSeparator + std::to_string(address.port);
}

int ConnectConsoleSocket(const ConsoleAddress& address, unsigned int timeoutMs)
{
    SocketAddress target;
    if (!ToSocketAddress(address, target)) {
        errno = EINVAL;
        return -1;
    }
    CUniqueFd fd(socket(target.family, kSocketFlags, 0));
    if (!fd.Valid()) {
        return -1;
    }
    if (connect(fd.Get(), target.Get(), target.length) != 0 &&
        (errno != EINPROGRESS || !FinishConnect(fd.Get(), timeoutMs))) {
        return -1;
    }
    return fd.Release();
}

int ListenConsoleSocket(const ConsoleAddress& address)
{
    SocketAddress local;
    if (!ToSocketAddress(address, local)) {
        errno = EINVAL;
        return -1;
    }
    CUniqueFd fd(socket(local.family, kSocketFlags, 0));
    if (!fd.Valid()) {
        return -1;
    }
    if (address.kind == ConsoleAddress::UNIX) {
        RemoveStaleSocket(address.path);
    } else {
        const int on = 1;
        setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (bind(fd.Get(), local.Get(), local.length) != 0 || listen(fd.Get(), kListenBacklog) != 0) {
        return -1;
    }
    return fd.Release();
}

bool BoundConsoleAddress(int fd, const ConsoleAddress& requested, ConsoleAddress& bound)
{
    bound = requested;
    if (requested.kind == ConsoleAddress::UNIX) {
        return true;
    }
    SocketAddress local;
    local.length = sizeof local.storage;
    if (getsockname(fd, local.Get(), &local.length) != 0) {
        return false;
    }
    const bool v4 = local.storage.ss_family == AF_INET;
    bound.port = ntohs(v4 ? reinterpret_cast<sockaddr_in*>(&local.storage)->sin_port
                          : reinterpret_cast<sockaddr_in6*>(&local.storage)->sin6_port);
    return true;
}

int AcceptConsoleSocket(int listener)
{
    while (true) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

bool SendConsoleBytes(int fd, const std::string& data, unsigned int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t written = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            WaitReady(fd, POLLOUT, deadline)) {
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace zyn
