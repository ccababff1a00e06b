#pragma once

#include <mutex>
#include <string>

#include "ZynExport.h"
#include "state/Singleton.h"

// The host's configuration store, reached through CSingleton<CConfig>::GetInstance(). The
// host creates it; a process without one has no configuration (report builders skip it).
class ZYN_EXPORT CConfig : public CSingleton<CConfig> {
public:
    CConfig();
    ~CConfig() override;

    void GetClientVersion(std::string& version);
    // true: the kernel-module back-end is active; false: the eBPF back-end.
    bool SelfGuardDriverMode();
    void SetSelfGuardDriverMode(bool kernelModule);
    void SetSelfGuardDriverState(bool running);
    void SetSelfGuardVersion(const std::string& version);
    void SetSelfGuardConfig(const std::string& config, const std::string& md5);

    // Host side: what the agent set up and what the module stored.
    void SetClientVersion(const std::string& version);
    bool GetSelfGuardDriverState();
    std::string GetSelfGuardVersion();
    std::string GetSelfGuardConfig();
    std::string GetSelfGuardConfigMd5();

private:
    std::mutex m_mutex;
    std::string m_strClientVersion;
    bool m_bDriverMode;
    bool m_bDriverState;
    std::string m_strSelfGuardVersion;
    std::string m_strSelfGuardConfig;
    std::string m_strSelfGuardConfigMd5;
};
