#pragma once

// Reads and writes on a descriptor, retried across signals (and, for whole buffers, across
// short transfers).

#include <sys/types.h>

#include <cstddef>

namespace zyn {
namespace detail {

// One read, retried across signals; the size read, or -1 on error.
ssize_t ReadOnce(int fd, char* buffer, std::size_t size);
// Fills the buffer unless the file ends first; the size read, or -1 on error.
ssize_t ReadFully(int fd, char* buffer, std::size_t size);
bool WriteFully(int fd, const char* data, std::size_t size);

// One recv or send on a socket, retried across signals; a send never raises SIGPIPE. The
// result and errno are those of the call.
ssize_t ReceiveSome(int fd, char* buffer, std::size_t size);
ssize_t SendSome(int fd, const char* data, std::size_t size);
// The errno of a non-blocking call that would have had to wait.
bool WouldBlock(int error);

}  // namespace detail
}  // namespace zyn
