#pragma once

#include <string>

#include "common/Fixture.h"
#include "ebpf/EbpfTestSupport.h"

class CSelfGuardWorker;

namespace sgtest {

constexpr char kOsName[] = "ubuntu";
constexpr char kOsVersion[] = "22.04";
constexpr char kKernelRelease[] = "5.15.0-91-generic";
constexpr char kDriverVersion[] = "00_13";
constexpr char kAgentExecutable[] = "Braxell";

// An agent in a fresh temporary tree, on a machine that reports ubuntu with a fixed kernel
// release and plenty of free disk: the agent's root, its global configuration directory, and its
// application directory with the executable's path and the module's INI file. The worker reads
// the INI file when it is made, so write it first.
class AgentSandbox {
public:
    AgentSandbox();
    ~AgentSandbox();

    AgentSandbox(const AgentSandbox&) = delete;
    AgentSandbox& operator=(const AgentSandbox&) = delete;

    void WriteModuleConfig(const std::string& iniText) const;

    std::string RootDir() const { return m_dir / "opt/ostrum"; }
    std::string GlobalCfgDir() const { return m_dir / "etc/ostrum"; }
    std::string AppDir() const { return RootDir() + "/bin"; }
    std::string ExecutablePath() const { return AppDir() + "/" + kAgentExecutable; }
    // The layout the install keeps the driver in.
    std::string InstallDir() const { return RootDir() + "/Quorvane"; }
    std::string KoSubPath() const;
    std::string DriverPath() const { return InstallDir() + "/" + KoSubPath(); }
    std::string OwnerFilePath() const { return InstallDir() + "/driver_owner.txt"; }

private:
    TempDir m_dir;
    ScopedKernelRelease m_release;
};

// The worker singleton for the object's lifetime.
class ScopedWorker {
public:
    ScopedWorker();
    ~ScopedWorker();

    ScopedWorker(const ScopedWorker&) = delete;
    ScopedWorker& operator=(const ScopedWorker&) = delete;

    CSelfGuardWorker* operator->() const { return m_pWorker; }
    CSelfGuardWorker& operator*() const { return *m_pWorker; }

private:
    CSelfGuardWorker* m_pWorker;
};

}  // namespace sgtest
