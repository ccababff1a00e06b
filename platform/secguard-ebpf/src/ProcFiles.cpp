/*
 * Reads a file in chunks until its end or the limit, retrying reads that a signal interrupts.
 */
#include "ProcFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/src/UniqueFd.h"

namespace {

constexpr std::size_t kReadChunk = 4096;

}  // namespace

// Files under /proc report no size, so they are read until the end.
int ReadProcFile(const std::string& path, std::size_t limit, std::string& content)
{
    content.clear();
    zyn::detail::CUniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        return -errno;
    }
    char buffer[kReadChunk];
    while (content.size() < limit) {
        const ssize_t length = read(fd.Get(), buffer, sizeof(buffer));
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length < 0) {
            return -errno;
        }
        if (length == 0) {
            return 0;
        }
        content.append(buffer, static_cast<std::size_t>(length));
    }
    // The last chunk may overshoot: with a limit of 64, one read can bring 4096 bytes, of which
    // the first 64 stay. A cut file returns 0 too.
    content.resize(limit);
    return 0;
}
