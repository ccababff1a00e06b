/*
 * Turns console addresses, written as "unix:" and a path or "tcp:" with host and port, into
 * listening or connected stream sockets. Parsing accepts loopback hosts only for TCP and fills a
 * ConsoleAddress; ToSocketAddress() turns that into the kernel's form, from which both connecting
 * and listening start. The sockets are non-blocking, so waiting is done in WaitForConsoleSocket()
 * under a deadline and an optional stop descriptor. A CUniqueFd holds a new descriptor until
 * success releases it to the caller, who then owns it; failure is -1 or false.
 */
#include "ConsoleSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kSocketMode = 0600;
constexpr mode_t kGroupOtherBits = 077;
constexpr char kPathSeparator = '/';
constexpr char kProcSelfFd[] = "/proc/self/fd/";

bool StartsWith(const std::string& text, const char* prefix)
{
    // A text shorter than the prefix compares unequal, so no length check is needed.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool ParsePort(const std::string& text, uint16_t& port)
{
    // The digit limit keeps std::stoul from throwing on overflow, and the digit test refuses the
    // signs and spaces it would accept. "65535" passes, "65536" fails the range check below, and
    // "000080" is refused for its six digits.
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
        // Compared in host byte order: 0x7f000005 masks to 0x7f000000 and passes, 0x0a000001 masks
        // to 0x0a000000 and fails.
        return (ntohl(v4.s_addr) & kLoopbackMask) == kLoopbackNet;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool ParseTcp(const std::string& rest, ConsoleAddress& address)
{
    // The last colon is the one before the port, since an IPv6 host has colons of its own:
    // [::1]:8080 splits into [::1] and 8080.
    const std::size_t colon = rest.rfind(kPortSeparator);
    if (colon == std::string::npos) {
        return false;
    }
    std::string host = rest.substr(0, colon);
    if (host.size() >= 2 && host.front() == kOpenBracket && host.back() == kCloseBracket) {
        host = host.substr(1, host.size() - 2);
    }
    // inet_pton() takes numbers only, so the one name accepted is replaced here; no name is ever
    // looked up.
    if (host == kLocalhost) {
        host = kLoopbackV4;
    }
    // Filled on the side, so a refused text leaves `address` as it was.
    ConsoleAddress parsed;
    parsed.kind = ConsoleAddress::TCP;
    parsed.host = host;
    if (!IsLoopbackHost(host) || !ParsePort(rest.substr(colon + 1), parsed.port)) {
        return false;
    }
    address = parsed;
    return true;
}

// Room for a socket address of any family used here, with the length and family that socket(),
// bind() and connect() need beside it.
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
        // The terminating zero must fit too, hence >=: where sun_path has 108 bytes, as on Linux,
        // the longest path is 107.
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
    // The host's text decides the family: what does not read as IPv4 is tried as IPv6, and a name
    // fails both.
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
    // A negative timeout would make poll wait without end, so a deadline that has passed gives 0.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The TCP address getsockname or getpeername gives for the descriptor.
bool NameOf(int fd, int (*query)(int, sockaddr*, socklen_t*), ConsoleAddress& address)
{
    SocketAddress name;
    // Goes in as the room available and comes back as the length of the name.
    name.length = sizeof name.storage;
    if (query(fd, name.Get(), &name.length) != 0) {
        return false;
    }
    char host[INET6_ADDRSTRLEN] = {};
    const bool v4 = name.storage.ss_family == AF_INET;
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&name.storage);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&name.storage);
    // Whatever is not IPv4 is read as IPv6; for a family that is neither, such as a Unix socket's,
    // inet_ntop() fails and so does this function.
    const void* raw = v4 ? static_cast<const void*>(&in4->sin_addr) : &in6->sin6_addr;
    if (inet_ntop(name.storage.ss_family, raw, host, sizeof host) == nullptr) {
        return false;
    }
    address.kind = ConsoleAddress::TCP;
    address.host = host;
    address.port = ntohs(v4 ? in4->sin_port : in6->sin6_port);
    return true;
}

// Completes a connect that is in progress. The outcome is left in errno: ETIMEDOUT, ECANCELED for
// a stop, which the link relies on, or the connection's own error.
bool FinishConnect(int fd, unsigned int timeoutMs, int stopFd)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    switch (WaitForConsoleSocket(fd, POLLOUT, deadline, stopFd)) {
        case SocketWait::READY:
            break;
        case SocketWait::TIMED_OUT:
            errno = ETIMEDOUT;
            return false;
        case SocketWait::STOPPED:
            errno = ECANCELED;
            return false;
        case SocketWait::FAILED:
        default:
            return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // A socket also becomes writable when its connect failed, so SO_ERROR has to tell which it
    // was.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return false;
    }
    errno = error;
    return error == 0;
}

// A Unix socket file outlives its listener; anything else at the name is left alone.
void RemoveStaleSocket(int dirFd, const std::string& name)
{
    struct stat info {};
    // The name itself is examined, so a symbolic link to a socket stays. A failed unlink is not
    // reported here; bind() then fails on the name.
    if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode)) {
        unlinkat(dirFd, name.c_str(), 0);
    }
}

// The directory of a socket path, and the socket's name in it.
bool SplitSocketPath(const std::string& path, std::string& dir, std::string& name)
{
    const std::size_t slash = path.rfind(kPathSeparator);
    // "/run/a/b" gives "/run/a" and "b", "/b" gives "/" and "b", and "b" gives "." and "b";
    // "/run/a/" leaves no name and is refused.
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return !name.empty();
}

// The socket's directory as a descriptor, private to this uid. One made here may have lost
// owner bits to the umask; one found must already be private, since whoever else can enter
// it could take the socket's name.
int OpenPrivateDirectory(const std::string& dir)
{
    // Makes the last directory only; a missing parent fails with ENOENT.
    const bool made = mkdir(dir.c_str(), kPrivateDirMode) == 0;
    if (!made && errno != EEXIST) {
        return -1;
    }
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks below use this
    // descriptor, so they hold for the directory that was opened, whatever the name leads to
    // later.
    CUniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.Valid() || (made && fchmod(fd.Get(), kPrivateDirMode) != 0) ||
        fstat(fd.Get(), &info) != 0) {
        return -1;
    }
    // Mode 0700 passes; 0750 shares 050 with the mask and is refused.
    if (info.st_uid != geteuid() || (info.st_mode & kGroupOtherBits) != 0) {
        errno = EPERM;
        return -1;
    }
    return fd.Release();
}

// Binds through the verified directory's descriptor, so a directory swapped in after the check
// is never the one used; nobody else can reach the socket before its mode is set.
bool BindPrivateSocket(int fd, const std::string& path)
{
    std::string dir;
    std::string name;
    if (!SplitSocketPath(path, dir, name)) {
        errno = EINVAL;
        return false;
    }
    CUniqueFd dirFd(OpenPrivateDirectory(dir));
    if (!dirFd.Valid()) {
        return false;
    }
    // bind() fails on a name that exists, so a leftover socket has to go first.
    RemoveStaleSocket(dirFd.Get(), name);
    ConsoleAddress inside;
    inside.kind = ConsoleAddress::UNIX;
    // bind() takes a path and no directory descriptor, so the path leads through /proc: descriptor
    // 7 and name "b" give /proc/self/fd/7/b.
    inside.path = kProcSelfFd + std::to_string(dirFd.Get()) + kPathSeparator + name;
    SocketAddress local;
    // Checked again because the new prefix can make a short relative path too long for sun_path.
    if (!ToSocketAddress(inside, local)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return bind(fd, local.Get(), local.length) == 0 &&
           fchmodat(dirFd.Get(), name.c_str(), kSocketMode, 0) == 0;
}

bool BindTcpSocket(int fd, SocketAddress& local)
{
    const int on = 1;
    // Lets a restarted listener bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return bind(fd, local.Get(), local.length) == 0;
}

}  // namespace

bool ParseConsoleAddress(const std::string& text, ConsoleAddress& address)
{
    if (StartsWith(text, kUnixPrefix)) {
        ConsoleAddress parsed;
        parsed.kind = ConsoleAddress::UNIX;
        parsed.path = text.substr(std::strlen(kUnixPrefix));
        SocketAddress check;
        // Converted only to learn that the path is not empty and fits; the result is not used.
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
    // Among the hosts parsing accepts, only IPv6 ones contain a colon. The brackets let the text
    // be parsed back: ::1 and 8080 give tcp:[::1]:8080.
    const bool v6 = address.host.find(kPortSeparator) != std::string::npos;
    const std::string host = v6 ? kOpenBracket + address.host + kCloseBracket : address.host;
    return kTcpPrefix + host + kPortSeparator + std::to_string(address.port);
}

SocketWait WaitForConsoleSocket(int fd, short events,
                                std::chrono::steady_clock::time_point deadline, int stopFd)
{
    while (true) {
        // poll passes over a negative descriptor, so without a stop only `fd` is watched.
        pollfd ready[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        // The time left is worked out anew each turn, so interruptions do not push the deadline
        // back.
        const int count = poll(ready, 2, RemainingMs(deadline));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return SocketWait::FAILED;
        }
        // Looked at first, so a stop wins over a socket that is ready at the same moment.
        if (ready[1].revents != 0) {
            return SocketWait::STOPPED;
        }
        return count == 0 ? SocketWait::TIMED_OUT : SocketWait::READY;
    }
}

int ConnectConsoleSocket(const ConsoleAddress& address, unsigned int timeoutMs, int stopFd)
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
    // A non-blocking connect may succeed at once; EINPROGRESS means it goes on and is waited for,
    // and any other error is final.
    if (connect(fd.Get(), target.Get(), target.length) != 0 &&
        (errno != EINPROGRESS || !FinishConnect(fd.Get(), timeoutMs, stopFd))) {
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
    // A Unix socket is bound through its directory, so `local` serves there only for the length
    // check and the family.
    const bool bound = address.kind == ConsoleAddress::UNIX
                           ? BindPrivateSocket(fd.Get(), address.path)
                           : BindTcpSocket(fd.Get(), local);
    if (!bound || listen(fd.Get(), kListenBacklog) != 0) {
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
    ConsoleAddress local;
    if (!NameOf(fd, &getsockname, local)) {
        return false;
    }
    // Matters when port 0 was requested and the kernel chose one; the host stays as requested.
    bound.port = local.port;
    return true;
}

bool PeerConsoleAddress(int fd, ConsoleAddress& peer)
{
    return NameOf(fd, &getpeername, peer);
}

int AcceptConsoleSocket(int listener)
{
    while (true) {
        // On Linux an accepted socket does not inherit the listener's flags, so they are asked for
        // again.
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

}  // namespace zyn
