/*
 * Holds the client version and the self-guard settings in memory for threads that share one
 * object. Setters store what they are given and getters hand back the current value, each under
 * the same mutex. Setting the driver mode or state just records a flag; nothing is started or
 * stopped here.
 */
#include "Config.h"

namespace {

// A host that has not been told otherwise runs the kernel-module back-end, stopped.
constexpr bool kDefaultDriverMode = true;
constexpr bool kDefaultDriverState = false;

}  // namespace

CConfig::CConfig() : m_bDriverMode(kDefaultDriverMode), m_bDriverState(kDefaultDriverState) {}

CConfig::~CConfig() = default;

void CConfig::GetClientVersion(std::string& version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    version = m_strClientVersion;
}

bool CConfig::SelfGuardDriverMode()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bDriverMode;
}

void CConfig::SetSelfGuardDriverMode(bool kernelModule)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bDriverMode = kernelModule;
}

void CConfig::SetSelfGuardDriverState(bool running)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bDriverState = running;
}

void CConfig::SetSelfGuardVersion(const std::string& version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strSelfGuardVersion = version;
}

// Both values change under one lock, so two concurrent calls cannot leave the text of one beside
// the MD5 of the other. The MD5 is stored as given, not computed from the text.
void CConfig::SetSelfGuardConfig(const std::string& config, const std::string& md5)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strSelfGuardConfig = config;
    m_strSelfGuardConfigMd5 = md5;
}

void CConfig::SetClientVersion(const std::string& version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strClientVersion = version;
}

bool CConfig::GetSelfGuardDriverState()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bDriverState;
}

// The returned copy is made before the lock is released, so a later setter cannot change it.
std::string CConfig::GetSelfGuardVersion()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strSelfGuardVersion;
}

std::string CConfig::GetSelfGuardConfig()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strSelfGuardConfig;
}

std::string CConfig::GetSelfGuardConfigMd5()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strSelfGuardConfigMd5;
}
