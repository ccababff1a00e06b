/*
 * Carries out the set-up that relaunch tests share, mostly as objects that change something on
 * construction and undo it on destruction. ClientDir and AgentRoot both work on one path object,
 * which ClientDir finds or creates, so a ClientDir has to outlive the AgentRoot built on it. The
 * free functions write and read scrambled files, pick the log lines of one source and set file
 * times.
 */
#include "RelaunchFixture.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "relaunch/ScrambledFile.h"
#include "state/Singleton.h"

namespace sgtest {
namespace {

// Reads the flags first and changes one bit, so other attributes of the file are kept. A failure
// to open, read or set gives false, which ScopedImmutable passes on as not active.
bool ChangeImmutable(const std::string& path, bool set)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool changed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (changed) {
        flags = set ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        changed = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return changed;
}

}  // namespace

// The initialisers depend on the declaration order of the members: whether a path object exists
// has to be recorded before NewInstance() makes one, and the old path is read through the pointer
// set just before.
ClientDir::ClientDir()
    : m_bCreatedPathInfo(CSingleton<zyn::COstrumPathInfo>::GetInstance() == nullptr),
      m_pPathInfo(m_bCreatedPathInfo ? CSingleton<zyn::COstrumPathInfo>::NewInstance()
                                     : CSingleton<zyn::COstrumPathInfo>::GetInstance()),
      m_strOldClientPath(m_pPathInfo->GetOstrumClientPath())
{
    m_pPathInfo->SetOstrumClientPath(m_dir.Path());
}

ClientDir::~ClientDir()
{
    // Comes before RemoveInstance(), while the path object is certain to exist. An object that was
    // there beforehand is kept and just gets its old path back.
    m_pPathInfo->SetOstrumClientPath(m_strOldClientPath);
    if (m_bCreatedPathInfo) {
        CSingleton<zyn::COstrumPathInfo>::RemoveInstance();
    }
}

AgentRoot::AgentRoot(const ClientDir& client, const std::string& path)
    : m_pathInfo(client.PathInfo()),
      m_strPath(path),
      m_strOldRootPath(m_pathInfo.GetOstrumRootPath())
{
    MakeDirs(m_strPath);
    m_pathInfo.SetOstrumRootPath(m_strPath);
}

AgentRoot::~AgentRoot()
{
    m_pathInfo.SetOstrumRootPath(m_strOldRootPath);
}

void WriteScrambled(const std::string& path, const std::string& text)
{
    // One function serves both directions, so ReadUnscrambled() gets the text back by applying it
    // a second time.
    WriteFile(path, EncryptOrDecryptSring(text));
}

std::string ReadUnscrambled(const std::string& path)
{
    return EncryptOrDecryptSring(ReadFile(path));
}

LogLines LinesFrom(const zyn::CLogCapture& log, const std::string& source)
{
    LogLines lines;
    for (const zyn::LogRecord& record : log.Records()) {
        if (record.file == source) {
            lines.emplace_back(record.level, record.text);
        }
    }
    return lines;
}

void SetModifiedTime(const std::string& path, time_t seconds)
{
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

ScopedImmutable::ScopedImmutable(const std::string& path)
    : m_strPath(path), m_bActive(ChangeImmutable(path, true))
{
}

ScopedImmutable::~ScopedImmutable()
{
    // The temporary tree can only be removed once the attribute is gone.
    if (m_bActive) {
        EXPECT_TRUE(ChangeImmutable(m_strPath, false)) << m_strPath;
    }
}

}  // namespace sgtest
