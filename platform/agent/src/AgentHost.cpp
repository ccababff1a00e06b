/*
 * Sets up the process-wide services the module relies on and takes them down again. Start
 * redirects the log, makes the directories, creates the singletons and then links the console,
 * stopping at the first failure. Two flags record how far it got, and the destructor undoes that
 * much.
 */
#include "AgentHost.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Config.h"
#include "CurrentVersionCache.h"
#include "DirUtil.h"
#include "HttpUtil.h"
#include "Ipc.h"
#include "MsgTransmit.h"
#include "OstrumPathInfo.h"

namespace agent {

namespace {

constexpr char kClientVersion[] = "1.0.0";
// O_APPEND puts each write at the end of the file, so processes sharing the log do not overwrite
// each other's lines.
constexpr int kLogFileFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
constexpr mode_t kLogFileMode = 0640;

// Reads errno, so call it right after the call that failed.
std::string SystemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

}  // namespace

CAgentHost::CAgentHost(const AgentOptions& options) : m_options(options) {}

CAgentHost::~CAgentHost()
{
    // The console's thread publishes into the hub: it goes first.
    if (m_bConsole) {
        SetConsoleAddress(std::string());
    }
    if (m_bSingletons) {
        // The reverse of the order in which Start creates them.
        CSingleton<CIpc>::RemoveInstance();
        CSingleton<CCurrentVersionCache>::RemoveInstance();
        CSingleton<CConfig>::RemoveInstance();
        CSingleton<zyn::COstrumPathInfo>::RemoveInstance();
    }
}

bool CAgentHost::Start(std::string& error)
{
    if (!UseLogFile(error) || !MakeDirectories(error)) {
        return false;
    }
    // Set before the first instance is made, so the destructor also cleans up when a later step
    // fails or throws.
    m_bSingletons = true;
    zyn::COstrumPathInfo* paths = CSingleton<zyn::COstrumPathInfo>::NewInstance();
    paths->SetOstrumRootPath(m_options.root);
    paths->SetOstrumClientPath(ClientDir(m_options.root));
    paths->SetGlobalCfgPath(GlobalCfgDir(m_options.root));
    CSingleton<CConfig>::NewInstance()->SetClientVersion(kClientVersion);
    CSingleton<CCurrentVersionCache>::NewInstance();
    // Local messages from the console are published on the hub; it exists before the module
    // registers its client.
    CSingleton<CIpc>::NewInstance();
    SetHttpTrustedCaFile(m_options.caFile);
    if (!m_options.console.empty()) {
        zyn::ConsoleCredentials credentials;
        credentials.caFile = m_options.caFile;
        credentials.certFile = m_options.certFile;
        credentials.keyFile = m_options.keyFile;
        credentials.trustedUids = m_options.consoleUids;
        // Remembered so that the destructor clears the address only if the link was set up.
        m_bConsole = SetConsoleAddress(m_options.console, credentials);
        if (!m_bConsole) {
            error = "no console link to " + m_options.console + " (see the log above)";
            return false;
        }
    }
    return true;
}

// Standard error becomes the log file, so the host's, the module's and the agent's lines, and
// those of the uninstall program it starts, all land there.
bool CAgentHost::UseLogFile(std::string& error)
{
    if (m_options.logFile.empty()) {
        return true;
    }
    const int fd = ::open(m_options.logFile.c_str(), kLogFileFlags, kLogFileMode);
    if (fd < 0) {
        error = SystemError("cannot open " + m_options.logFile);
        return false;
    }
    // The copy made by dup2 does not inherit O_CLOEXEC, so programs started from here keep logging
    // to the file.
    const bool replaced = ::dup2(fd, STDERR_FILENO) == STDERR_FILENO;
    if (!replaced) {
        // Built before the close below, which could overwrite errno.
        error = SystemError("cannot log to " + m_options.logFile);
    }
    ::close(fd);
    return replaced;
}

bool CAgentHost::MakeDirectories(std::string& error)
{
    for (const std::string& dir : {ClientDir(m_options.root), GlobalCfgDir(m_options.root)}) {
        if (!zyn::CDirUtil::MakeDirPath(dir)) {
            error = SystemError("cannot make " + dir);
            return false;
        }
    }
    return true;
}

}  // namespace agent
