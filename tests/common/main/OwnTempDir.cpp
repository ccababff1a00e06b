/*
 * Gives a test process a private TMPDIR and marks it with a second variable, so a process it
 * starts recognises the directory and keeps it.
 */
#include "common/main/OwnTempDir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace sgtest {

namespace {

constexpr mode_t kSearchableByAll = 0711;

}  // namespace

SearchableTempDir::SearchableTempDir()
{
    if (chmod(m_dir.Path().c_str(), kSearchableByAll) != 0) {
        ADD_FAILURE() << "cannot open " << m_dir.Path()
                      << " to every user: " << std::strerror(errno);
    }
}

// The directory is the first member, so both variables can take its path and are destroyed before
// it.
OwnTempDir::OwnTempDir()
    : m_dir(),
      m_tempDir(kTempDirVariable, m_dir.Path().c_str()),
      m_marker(kOwnTempDirVariable, m_dir.Path().c_str())
{
}

bool InOwnTempDir()
{
    const char* own = std::getenv(kOwnTempDirVariable);
    const char* current = std::getenv(kTempDirVariable);
    return own != nullptr && current != nullptr && std::strcmp(own, current) == 0;
}

}  // namespace sgtest
