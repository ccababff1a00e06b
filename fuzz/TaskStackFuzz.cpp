// Kernel stacks of the system root's tasks, through the removal's stack search (a task inside
// the driver, or hanging in its unload). Each section of the input is one stack file: its first
// line "PID TID [dir|fifo]" names proc/PID/task/TID/stack (dir or fifo puts a directory or a
// fifo in the file's place), the rest is the file's text.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SelfGuardUtil/SearchTaskStack.h"
#include "common/AgentScene.h"
#include "common/FuzzCheck.h"
#include "common/FuzzInput.h"
#include "worker/UninstallSelfGuard.h"

namespace {

constexpr std::size_t kMaxStacks = 16;
constexpr mode_t kFifoMode = 0600;

void MakeStackFile(const std::string& section, const sgfuzz::AgentScene& scene)
{
    const std::string::size_type lineEnd = section.find('\n');
    const std::string header = section.substr(0, lineEnd);
    const std::string text =
        lineEnd == std::string::npos ? std::string() : section.substr(lineEnd + 1);
    const auto pid = sgfuzz::SplitWord(header);
    const auto tid = sgfuzz::SplitWord(pid.second);
    if (!sgfuzz::IsEntryName(pid.first) || !sgfuzz::IsEntryName(tid.first)) {
        return;
    }
    const std::string taskDir = scene.Root() / ("/proc/" + pid.first + "/task/" + tid.first);
    const std::string stack = taskDir + "/stack";
    // A later section naming the same task is left out: it would write into a fifo or a directory.
    if (sgtest::Exists(stack)) {
        return;
    }
    if (tid.second == "dir") {
        sgtest::MakeDirs(stack);
    } else if (tid.second == "fifo") {
        sgtest::MakeDirs(taskDir);
        sgfuzz::Require(::mkfifo(stack.c_str(), kFifoMode) == 0, "a fifo in the stack's place");
    } else {
        sgtest::WriteFile(stack, text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sgfuzz::AgentScene scene;
    const std::vector<std::string> sections = sgfuzz::SplitSections(data, size);
    for (std::size_t i = 0; i < sections.size() && i < kMaxStacks; ++i) {
        MakeStackFile(sections[i], scene);
    }
    std::string errorText;
    IsStackContainDriver(errorText);
    IsStackContainDriverUninstall();
    std::string stack;
    SearchTaskStack(std::vector<std::string>(), stack);
    return 0;
}
