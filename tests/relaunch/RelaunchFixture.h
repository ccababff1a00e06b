#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "LogMessage.h"
#include "OstrumPathInfo.h"
#include "common/Fixture.h"

namespace sgtest {

// Points the agent's client directory at a fresh temporary directory while it lives; the path
// object is created when the host has not made one, and put back as it was afterwards.
class ClientDir {
public:
    ClientDir();
    ~ClientDir();

    ClientDir(const ClientDir&) = delete;
    ClientDir& operator=(const ClientDir&) = delete;

    const std::string& Path() const { return m_dir.Path(); }
    std::string operator/(const std::string& name) const { return m_dir / name; }
    zyn::COstrumPathInfo& PathInfo() const { return *m_pPathInfo; }

private:
    TempDir m_dir;
    bool m_bCreatedPathInfo;
    zyn::COstrumPathInfo* m_pPathInfo;
    std::string m_strOldClientPath;
};

// Points the agent's root directory at `path` while it lives, through the client directory's
// path object, and puts the old root back afterwards.
class AgentRoot {
public:
    AgentRoot(const ClientDir& client, const std::string& path);
    ~AgentRoot();

    AgentRoot(const AgentRoot&) = delete;
    AgentRoot& operator=(const AgentRoot&) = delete;

    const std::string& Path() const { return m_strPath; }
    std::string operator/(const std::string& relative) const { return m_strPath + "/" + relative; }

private:
    zyn::COstrumPathInfo& m_pathInfo;
    std::string m_strPath;
    std::string m_strOldRootPath;
};

// The relaunch files as the module reads them: scrambled on disk.
void WriteScrambled(const std::string& path, const std::string& text);
std::string ReadUnscrambled(const std::string& path);

// Level and text of every line the capture received from `source`, in order.
using LogLines = std::vector<std::pair<int, std::string>>;
LogLines LinesFrom(const zyn::CLogCapture& log, const std::string& source);

// Sets the file's access and modification times.
void SetModifiedTime(const std::string& path, time_t seconds);

// Holds the immutable attribute on a file while it lives, so that even root can neither
// delete nor rewrite it. Active() is false where the machine refuses the attribute (not root,
// or a file system without it); callers skip then.
class ScopedImmutable {
public:
    explicit ScopedImmutable(const std::string& path);
    ~ScopedImmutable();

    ScopedImmutable(const ScopedImmutable&) = delete;
    ScopedImmutable& operator=(const ScopedImmutable&) = delete;

    bool Active() const { return m_bActive; }

private:
    std::string m_strPath;
    bool m_bActive;
};

}  // namespace sgtest
