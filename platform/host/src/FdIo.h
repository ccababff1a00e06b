#pragma once

// Whole-buffer reads and writes on a descriptor, retried across signals and short transfers.

#include <sys/types.h>

#include <cstddef>

namespace zyn {
namespace detail {

// One read, retried across signals; the size read, or -1 on error.
ssize_t ReadOnce(int fd, char* buffer, std::size_t size);
// Fills the buffer unless the file ends first; the size read, or -1 on error.
ssize_t ReadFully(int fd, char* buffer, std::size_t size);
bool WriteFully(int fd, const char* data, std::size_t size);

}  // namespace detail
}  // namespace zyn
