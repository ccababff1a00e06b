/*
 * Wraps read, write, recv and send so that an interrupting signal does not surface as an error.
 * ReadFully and WriteFully also loop over short transfers, while the socket calls return after one
 * transfer, leaving a non-blocking caller to test errno with WouldBlock.
 */
#include "FdIo.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zyn {
namespace detail {

ssize_t ReadOnce(int fd, char* buffer, std::size_t size)
{
    ssize_t got = 0;
    do {
        got = read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

ssize_t ReadFully(int fd, char* buffer, std::size_t size)
{
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ReadOnce(fd, buffer + filled, size - filled);
        // An error after some bytes were read still returns -1, so the partial count is lost to
        // the caller.
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

bool WriteFully(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as failure, since retrying it could loop without progress.
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

ssize_t ReceiveSome(int fd, char* buffer, std::size_t size)
{
    while (true) {
        const ssize_t got = recv(fd, buffer, size, 0);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

ssize_t SendSome(int fd, const char* data, std::size_t size)
{
    while (true) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) {
            return sent;
        }
    }
}

bool WouldBlock(int error)
{
    // POSIX allows the two codes to differ.
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace detail
}  // namespace zyn
