// Server tasks through the worker's queue, as the check handler pushes them and the guard thread
// runs them, against the emulated driver and a driver server of this process that publishes a
// loadable image. The first line of the input holds switches: a digit 0 to 6 is the protection
// state at the start (3, removed, otherwise), l the driver of this agent's install is loaded,
// n the server has no image for this kernel, w its digest names another image. Every further
// line is one task: "cmdType kernelGray taskId cmdIdx", kernelGray true for "1".
// Checked: every task pushed is answered exactly once (a full queue answers at once).
// Switching protection on hooks the process's signals once per process; an install before the
// first input's tasks does it, so every input meets the hooks in place. It comes after libFuzzer
// has set its own handlers (which LLVMFuzzerInitialize would precede), so that the hooks pass
// its timer and interrupt signals on to them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ModuleImage.h"
#include "common/AgentScene.h"
#include "common/DriverServer.h"
#include "common/FuzzCheck.h"
#include "common/FuzzInput.h"
#include "worker/SelfGuardWorker.h"

namespace {

constexpr std::size_t kMaxTasks = 12;
constexpr char kTaskResultMsg[] = "T_MSG_PLUGIN_RTAP_RSP_QUORVANE";
constexpr char kKernelGrayOn[] = "1";
constexpr char kKallsyms[] = "/proc/kallsyms";
constexpr char kKallsymsText[] =
    "ffffffff81000000 T _stext\nffffffff812a5c40 t do_execveat_common.isra.0\n";

SELF_GUARD_STATE StartState(const std::string& flags)
{
    for (const char flag : flags) {
        if (flag >= '0' && flag <= '6') {
            return static_cast<SELF_GUARD_STATE>(flag - '0');
        }
    }
    return SELF_GUARD_STATE_REMOVED;
}

void Publish(const std::string& flags)
{
    const std::string image = quorvane::MakeModuleImage("fuzz");
    const std::string digest =
        sgfuzz::Md5Hex(sgfuzz::HasFlag(flags, 'w') ? image + "another" : image);
    sgfuzz::TheDriverServer().Publish(!sgfuzz::HasFlag(flags, 'n'), digest, true, image);
}

SelfGuardRtapMessageInfo Task(const std::string& line)
{
    SelfGuardRtapMessageInfo task;
    const auto type = sgfuzz::SplitWord(line);
    const auto gray = sgfuzz::SplitWord(type.second);
    const auto id = sgfuzz::SplitWord(gray.second);
    task.cmdType = type.first;
    task.kernelGray = gray.first == kKernelGrayOn;
    task.taskId = id.first;
    task.cmdIdx = id.second;
    return task;
}

// Runs the tasks on a fresh machine; the protection state they leave.
SELF_GUARD_STATE RunTasks(const std::vector<std::string>& lines)
{
    const std::string flags = lines.empty() ? std::string() : lines.front();
    sgfuzz::AgentScene::Options options;
    options.driverInstalled = sgfuzz::HasFlag(flags, 'l');
    options.state = StartState(flags);
    sgfuzz::AgentScene scene(options);
    scene.Root().WriteFile(kKallsyms, kKallsymsText);
    scene.Agent().WriteModuleConfig(sgfuzz::DownloadServerSetting(sgfuzz::TheDriverServer()));
    Publish(flags);
    CSelfGuardWorker& worker = scene.Worker();
    std::size_t pushed = 0;
    for (std::size_t i = 1; i < lines.size() && pushed < kMaxTasks; ++i, ++pushed) {
        worker.PushMessage(Task(lines[i]));
    }
    worker.HandleMessage();
    sgfuzz::Require(sgfuzz::CountSentMessages(kTaskResultMsg) == pushed,
                    "every task is answered exactly once");
    return GetSelfGuardState();
}

bool InstallFirst()
{
    sgfuzz::Require(RunTasks({"3", "install 1 first 1"}) == SELF_GUARD_STATE_ON,
                    "the first install switches protection on");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_bHooked = InstallFirst();
    static_cast<void>(s_bHooked);
    RunTasks(sgfuzz::SplitLines(sgfuzz::InputText(data, size)));
    return 0;
}
