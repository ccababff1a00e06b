#pragma once

#include <string>

#include "common/Fixture.h"

namespace sgtest {

// Set beside TMPDIR when TMPDIR is a test process's own directory; the processes it starts
// (death-test children, a test run in a process of its own) keep it instead of making another.
constexpr char kOwnTempDirVariable[] = "SELFGUARD_TEST_TMPDIR";
constexpr char kTempDirVariable[] = "TMPDIR";

// A fresh temporary directory that every user may search: a case that drops its file-system
// user id must still reach its fixtures below it, as it does under /tmp itself.
class SearchableTempDir {
public:
    SearchableTempDir();

    const std::string& Path() const { return m_dir.Path(); }
    std::string operator/(const std::string& relative) const { return m_dir / relative; }

private:
    TempDir m_dir;
};

// This process's TMPDIR points at a directory of its own while the object lives, so whatever a
// test leaves there, a death-test child's fixtures included, goes with it.
class OwnTempDir {
public:
    OwnTempDir();

private:
    SearchableTempDir m_dir;
    ScopedEnv m_tempDir;
    ScopedEnv m_marker;
};

// True when TMPDIR already is a test process's own directory, made by this process or the
// one that started it.
bool InOwnTempDir();

}  // namespace sgtest
