/*
 * Builds and takes down the simulated host on which an install runs. The constructor puts the INI
 * text, the kernel's files and the loader copy in place before the eBPF manager is initialised,
 * and ends in the state of a removed driver with empty message and counter records. The remaining
 * methods alter that host before the install: unit files, a loaded module, further module names,
 * an announced eBPF start. The destructor undoes the global settings, because configuration, state
 * and switch are shared by the whole process and would leak into the next scene.
 */
#include "InstallScene.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "DriverContract.h"
#include "ModuleImage.h"
#include "MsgTransmit.h"
#include "MtIntf.h"
#include "ebpf/SecGuardEbpfMgr.h"
#include "kernel/DriverSecGuard.h"
#include "state/SelfGuardState.h"

namespace sgtest {

namespace {

constexpr char kLoaderFile[] = "/libsecguard.so";
constexpr char kEbpfObjectFile[] = "/secguard/quorvane_ebpf.bpf.o";
constexpr char kLockFile[] = "/secguard.lock";
constexpr char kWorkModeKey[] = "work_mode=";
constexpr char kKallsyms[] =
    "ffffffff81000000 T _stext\n"
    "ffffffff81234560 t do_execveat_common.isra.0\n";
constexpr char kOutdatedPayload[] = "an older build";

// The agent and a few processes that belong to nobody in particular.
void AddOrdinaryProcesses(FakeProcessUtil& processes)
{
    processes.Add(1, {0, "systemd", "/usr/lib/systemd/systemd", "/sbin/init", "", false});
    processes.Add(812, {1, "sshd", "/usr/sbin/sshd", "sshd -D", "", false});
    processes.Add(4242, {1, "Braxell", "/opt/ostrum/bin/Braxell", "Braxell", "", false});
}

}  // namespace

InstallScene::InstallScene(Kernel kernel)
    : emu(), download(), processes(), config(CSingleton<CConfig>::NewInstance()), ebpf()
{
    // Put in front of the text the download scene already holds, which keeps its server setting.
    download.ini = kWorkModeKey + std::to_string(kConfiguredWorkMode) + "\n" + download.ini;
    emu.Root().WriteFile("/proc/kallsyms", kKallsyms);
    if (kernel == EBPF_KERNEL) {
        emu.Root().WriteFile("/sys/kernel/btf/vmlinux", "BTF");
        emu.Root().WriteFile(std::string("/boot/config-") + kKernelRelease,
                             "CONFIG_BPF=y\nCONFIG_DEBUG_INFO_BTF=y\n");
    }
    std::error_code error;
    std::filesystem::copy_file(std::string(SG_TEST_LIB_DIR) + "/" + kLoaderLibrary, LoaderPath(),
                               error);
    EXPECT_FALSE(error) << "copy the loader: " << error.message();
    AddOrdinaryProcesses(processes.Fake());
    config->SetClientVersion(kClientVersion);
    ebpf = std::make_unique<ScopedEbpfMgr>();
    // Also proves the set-up: the manager must initialise with the kernel files written above and
    // must refuse without them.
    EXPECT_EQ((*ebpf)->Init(), kernel == EBPF_KERNEL);
    SetSelfGuardState(SELF_GUARD_STATE_REMOVED);
    GetMsgTransmitInstance()->ClearSentMessages();
    CMtIntf::ClearCounters();
}

InstallScene::~InstallScene()
{
    held.clear();
    // Members are destroyed after this body, so without the reset the worker would outlive the
    // configuration and the driver guard removed below.
    download.worker.reset();
    // The program stops before the host's overrides go.
    ebpf.reset();
    RemoveDriverSecGuard();
    CSingleton<CConfig>::RemoveInstance();
    SetSelfGuardState(SELF_GUARD_STATE_INIT);
    SetSelfGuardSwitch(true);
}

std::string InstallScene::LoaderPath() const
{
    return download.agent.AppDir() + kLoaderFile;
}

std::string InstallScene::EbpfObjectPath() const
{
    return download.agent.AppDir() + kEbpfObjectFile;
}

std::string InstallScene::LockFilePath() const
{
    return download.agent.GlobalCfgDir() + kLockFile;
}

void InstallScene::AddUnitFiles() const
{
    MakeDirs(emu.Root() / kSystemdRunDir);
    emu.Root().WriteFile(kUnitFile, "[Unit]\n");
    emu.Root().WriteFile(kWantedUnitFile, "[Unit]\n");
}

void InstallScene::LoadModule(bool current) const
{
    WriteFile(download.agent.DriverPath(),
              current ? DriverImage() : quorvane::MakeModuleImage(kOutdatedPayload));
    // The same content a fresh install leaves, which marks the module as this agent's own.
    WriteFile(download.agent.OwnerFilePath(), download.agent.ExecutablePath());
    ListModule(quorvane::kModuleName);
}

void InstallScene::ListModule(const std::string& name) const
{
    const std::string modules = emu.Root() / quorvane::kModulesPath;
    const std::string listed = Exists(modules) ? ReadFile(modules) : std::string();
    // The driver's own line with another name: every module listed is live.
    const std::string tail =
        std::string(quorvane::kModuleLine).substr(sizeof quorvane::kModuleName - 1);
    // Earlier lines are kept, so two calls list two modules. The tail starts right after the
    // driver's name, as sizeof also counts the closing zero.
    emu.Root().WriteFile(quorvane::kModulesPath, listed + name + tail + "\n");
}

void InstallScene::AnnounceEbpfStart(int outcome, int value) const
{
    Loader().SetStart(outcome, value);
}

void ExpectNumberedText(const std::string& text, const std::string& prefix,
                        const std::string& suffix)
{
    // Keeps the subtractions below from wrapping round on a text shorter than both parts. With the
    // prefix "lock fail, error is " and no suffix, "lock fail, error is 11" leaves "11" as the
    // number.
    ASSERT_GE(text.size(), prefix.size() + suffix.size()) << text;
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
    const std::string number =
        text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    ASSERT_FALSE(number.empty()) << text;
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << text;
}

}  // namespace sgtest
