#include "worker/UninstallProgram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "SelfGuardUtil/AgentTreeDir.h"
#include "SelfGuardUtil/DescriptorIo.h"
#include "SelfGuardUtil/FileReadLimit.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "ToolUtil.h"
#include "worker/UninstallSelfGuard.h"

namespace {

constexpr char kLogSource[] = "UninstallDriverByCmd";

// The name the agent daemon's uninstall copy takes.
constexpr char kUninstallProgramName[] = "UninstallDriver";
constexpr uid_t kRootUid = 0;
// Never through a link, and no open that waits on a fifo planted in the program's place.
constexpr int kSourceFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kCopyFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kProgramFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kCopyMode = 0700;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr mode_t kExecBits = S_IXUSR | S_IXGRP | S_IXOTH;
constexpr mode_t kPermissionBits = 07777;
constexpr char kSeparator = '/';

bool Contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// A program anybody but root and the agent's user could have written is not run with the
// agent's rights.
bool IsAcceptedProgram(int fd, const std::string& path)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    const bool trustedOwner = info.st_uid == kRootUid || info.st_uid == ::geteuid();
    if (trustedOwner && (info.st_mode & kWritableByOthers) == 0) {
        return true;
    }
    SG_LOG(SG_LOG_ERROR, "uninstall program source %s refused: owner %u, mode %04o", path.c_str(),
           static_cast<unsigned>(info.st_uid),
           static_cast<unsigned>(info.st_mode & kPermissionBits));
    return false;
}

CUniqueFd OpenAcceptedProgram(const std::string& path)
{
    CUniqueFd fd(::open(path.c_str(), kSourceFlags));
    if (fd.Valid() && !IsAcceptedProgram(fd.Get(), path)) {
        fd.Reset();
    }
    return fd;
}

bool WriteCopy(int source, int dir)
{
    CUniqueFd copy(::openat(dir, kUninstallProgramName, kCopyFlags, kCopyMode));
    // fchmod undoes the umask: the copy must be executable by its owner.
    const bool copied = copy.Valid() && CopyBounded(source, copy.Get(), kMaxWholeFileSize) &&
                        ::fchmod(copy.Get(), kCopyMode) == 0;
    // Closed before the start: a file still open for writing cannot be executed.
    return copy.Close() && copied;
}

}  // namespace

CUninstallProgram::~CUninstallProgram()
{
    m_program.Reset();
    if (m_baseDir.Valid() && !RemovePrivateDir(m_baseDir.Get(), m_strPrivateDir)) {
        SG_LOG(SG_LOG_ERROR, "remove uninstall driver copy fail for %s", m_strPath.c_str());
    }
}

bool CUninstallProgram::Prepare(const std::string& owner)
{
    CUniqueFd source = OpenAcceptedProgram(owner);
    if (!Contains(owner, kAgentDaemonName)) {
        // The old driver program is its own uninstall program, run where it stands.
        m_program = std::move(source);
        m_strPath = owner;
        return m_program.Valid();
    }
    if (!source.Valid() || !PrepareCopy(owner, source.Get())) {
        SG_LOG(SG_LOG_ERROR, "copy uninstall driver file fail");
        return false;
    }
    return true;
}

bool CUninstallProgram::PrepareCopy(const std::string& owner, int source)
{
    // Beside the owner's directory: what the copy finds relative to itself (its libraries
    // through $ORIGIN/..) is what the owner finds.
    const std::string ownerDir = zyn::CToolUtil::GetFileDirPath(owner);
    const std::string base =
        ownerDir.empty() ? std::string() : zyn::CToolUtil::GetFileDirPath(ownerDir);
    m_baseDir = OpenAgentDir(base.empty() ? std::string(1, kSeparator) : base);
    if (ownerDir.empty() || !m_baseDir.Valid()) {
        m_baseDir.Reset();
        return false;
    }
    const CUniqueFd privateDir =
        MakePrivateDir(m_baseDir.Get(), kUninstallProgramName, m_strPrivateDir);
    if (!privateDir.Valid()) {
        m_baseDir.Reset();
        return false;
    }
    m_strPath = base + kSeparator + m_strPrivateDir + kSeparator + kUninstallProgramName;
    if (WriteCopy(source, privateDir.Get())) {
        m_program.Reset(::openat(privateDir.Get(), kUninstallProgramName, kProgramFlags));
    }
    return m_program.Valid();
}

bool CUninstallProgram::MakeExecutable() const
{
    struct stat info {};
    return ::fstat(m_program.Get(), &info) == 0 &&
           ((info.st_mode & kExecBits) == kExecBits ||
            ::fchmod(m_program.Get(), (info.st_mode & kPermissionBits) | kExecBits) == 0);
}
