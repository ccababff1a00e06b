#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Config.h"
#include "DownloadScene.h"
#include "common/FakeProcessUtil.h"
#include "ebpf/EbpfTestSupport.h"
#include "kernel/EmulatedDriverScope.h"

namespace sgtest {

constexpr int kConfiguredWorkMode = 2;
constexpr char kClientVersion[] = "3.6.0.1001";
constexpr char kDoExecveSymbol[] = "do_execveat_common.isra.0";
constexpr char kSystemdRunDir[] = "/run/systemd/system";
constexpr char kUnitFile[] = "/etc/systemd/system/ostrum.service";
constexpr char kWantedUnitFile[] = "/etc/systemd/system/multi-user.target.wants/ostrum.service";

// A machine to install protection on: the emulated driver behind the kernel calls, the agent
// with a download server that publishes a module image for this kernel, the loader stand-in in
// the agent's application directory and its manager initialised (the kernel hosts eBPF unless
// told otherwise), the host's configuration, a process table without conflicting software,
// and the state a removed driver leaves (3). The worker is made on first use, from the INI
// text (work mode 2 and the server) as it stands then.
class InstallScene {
public:
    enum Kernel { EBPF_KERNEL, KERNEL_WITHOUT_EBPF };

    explicit InstallScene(Kernel kernel = EBPF_KERNEL);
    ~InstallScene();

    InstallScene(const InstallScene&) = delete;
    InstallScene& operator=(const InstallScene&) = delete;

    CSelfGuardWorker& Worker() { return download.Worker(); }
    quorvane::CEmulatedDriver& Driver() { return emu.Driver(); }
    // The loader copy the manager loaded; IsLoaded() is false on a kernel without eBPF.
    LoaderControl Loader() const { return LoaderControl(LoaderPath()); }
    std::string LoaderPath() const;
    std::string EbpfObjectPath() const;
    std::string LockFilePath() const;

    // systemd's run-time directory and the agent's two unit files.
    void AddUnitFiles() const;
    // The driver loaded from an image on disk whose digest the server publishes (current) or
    // not, installed by this agent.
    void LoadModule(bool current) const;
    // A kernel module of this name listed as loaded.
    void ListModule(const std::string& name) const;
    // The outcome of the eBPF program's next start; announced only by cases that start it, as
    // the loader holds every running query until an announced start begins.
    void AnnounceEbpfStart(int outcome, int value = 0) const;

    ScopedEmulatedDriver emu;
    DownloadScene download;
    ScopedFakeProcessUtil processes;
    CConfig* config;
    std::unique_ptr<ScopedEbpfMgr> ebpf;
    // What a case sets up must last as long as the scene (a process holding a lock, a
    // machine override); let go first.
    std::vector<std::shared_ptr<void>> held;
};

// The text is `prefix`, a decimal number (an error number), then `suffix`.
void ExpectNumberedText(const std::string& text, const std::string& prefix,
                        const std::string& suffix = std::string());

}  // namespace sgtest
