/*
 * Moves bytes between descriptors until all are through or an error occurs.
 */
#include "SelfGuardUtil/DescriptorIo.h"

#include <unistd.h>

#include <cerrno>

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;

}  // namespace

bool WriteFully(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes accepted for a non-empty request counts as failure, as retrying could loop
        // forever.
        if (done <= 0) {
            return false;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool CopyBounded(int from, int to, std::size_t limit)
{
    char chunk[kCopyChunk];
    std::size_t copied = 0;
    for (;;) {
        const ssize_t got = ::read(from, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0;
        }
        copied += static_cast<std::size_t>(got);
        // Checked before the write, so the chunk that crosses the limit is not written. Earlier
        // chunks already are, so a failed copy leaves a partial target.
        if (copied > limit) {
            errno = EFBIG;
            return false;
        }
        if (!WriteFully(to, chunk, static_cast<std::size_t>(got))) {
            return false;
        }
    }
}
