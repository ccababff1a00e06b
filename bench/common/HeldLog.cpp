/*
 * Points the standard error descriptor at an unnamed temporary file while the log is held, then
 * back at a saved duplicate of the original. Print copies the file's content out on request.
 */
#include "HeldLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace sgbench {
namespace {

constexpr char kTempDirVariable[] = "TMPDIR";
constexpr char kDefaultTempDir[] = "/tmp";
constexpr mode_t kHeldFileMode = 0600;
constexpr std::size_t kCopyChunk = 65536;

int OpenHeldFile()
{
    const char* dir = std::getenv(kTempDirVariable);
    return open(dir != nullptr && *dir != '\0' ? dir : kDefaultTempDir,
                O_TMPFILE | O_RDWR | O_CLOEXEC, kHeldFileMode);
}

}  // namespace

// Where no unnamed file can be made, nothing is held: the log runs beside the figures.
CHeldLog::CHeldLog()
    : m_nSavedFd(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)), m_nHeldFd(OpenHeldFile())
{
    if (m_nSavedFd >= 0 && m_nHeldFd >= 0) {
        // Text still buffered belongs to the old target, so it is flushed before the descriptor
        // changes.
        std::fflush(stderr);
        dup2(m_nHeldFd, STDERR_FILENO);
    }
}

CHeldLog::~CHeldLog()
{
    Release();
    if (m_nHeldFd >= 0) {
        close(m_nHeldFd);
    }
}

void CHeldLog::Release()
{
    // A saved descriptor of -1 marks the release as done, so the destructor may call this again.
    if (m_nSavedFd < 0) {
        return;
    }
    if (m_nHeldFd >= 0) {
        std::fflush(stderr);
        dup2(m_nSavedFd, STDERR_FILENO);
    }
    close(m_nSavedFd);
    m_nSavedFd = -1;
}

void CHeldLog::Print(std::FILE* out) const
{
    if (m_nHeldFd < 0) {
        return;
    }
    std::fprintf(out, "\nthe module's log of the run:\n");
    std::fflush(out);
    char buffer[kCopyChunk];
    ssize_t got = 0;
    // pread takes its own offset and leaves the one shared with the writers where it is.
    for (off_t offset = 0; (got = pread(m_nHeldFd, buffer, sizeof buffer, offset)) > 0;
         offset += got) {
        std::fwrite(buffer, 1, static_cast<std::size_t>(got), out);
    }
}

}  // namespace sgbench
