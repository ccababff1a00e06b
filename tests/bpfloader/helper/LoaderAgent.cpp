// An agent process of its own that runs the real loader: the records it delivers, and what it
// is told on its standard input, are lines on its standard output.
//   proc PATH   add a safe process path      status 0|1   switch reporting
//   pin         where the records are kept   stop         stop the run and end
// "running PID" comes once the program runs, PID as the agent sees itself.

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "EbpfLoader.h"
#include "Helper.h"
#include "SecGuardEbpfStatus.h"

namespace {

constexpr int kAgentArguments = 2;
constexpr std::size_t kCommandSize = 512;
constexpr uint64_t kStatusOn = 1;
constexpr std::chrono::milliseconds kStartStep(10);
constexpr int kStartSteps = 1000;
constexpr char kStatusSymbol[] = "secguard_ebpf_get_status";

int PrintRecord(const ebpf_loader_event* event)
{
    WriteLine("event %d %u %u %u", event->signal, event->src_pid, event->parent_pid,
              event->dst_pid);
    return 0;
}

int SendCommand(const ebpf_loader_ops* ops, uint32_t code, const void* data, std::size_t length)
{
    ebpf_loader_cmd cmd;
    std::memset(&cmd, 0, sizeof(cmd));
    cmd.cmd = code;
    cmd.data_len = length;
    std::memcpy(cmd.data, data, std::min(length, sizeof(cmd.data)));
    return ops->command(&cmd);
}

bool WaitUntilRunning(const ebpf_loader_ops* ops)
{
    for (int step = 0; step < kStartSteps; ++step) {
        if (ops->is_running() != 0) {
            return true;
        }
        if (ops->start_status() < 0) {
            return false;
        }
        std::this_thread::sleep_for(kStartStep);
    }
    return false;
}

struct Agent {
    const ebpf_loader_ops* ops;
    void* library;
};

void AddSafeProcess(const Agent& agent, const char* path)
{
    WriteLine("ok %d",
              SendCommand(agent.ops, LOADER_CMD_ADD_SAFE_PROC, path, std::strlen(path) + 1));
}

void SetStatus(const Agent& agent, const char* value)
{
    const uint64_t status = std::strtoull(value, nullptr, 10) == kStatusOn ? 1 : 0;
    WriteLine("ok %d", SendCommand(agent.ops, LOADER_CMD_SET_STATUS, &status, sizeof(status)));
}

void PrintPin(const Agent& agent, const char*)
{
    const auto getStatus =
        reinterpret_cast<decltype(&secguard_ebpf_get_status)>(dlsym(agent.library, kStatusSymbol));
    secguard_ebpf_status status{};
    if (getStatus != nullptr && getStatus(&status) == 0) {
        WriteLine("pin %s", status.records_pin[0] != '\0' ? status.records_pin : "-");
    }
}

struct AgentCommand {
    const char* word;  // the command, and a blank before its argument where it takes one
    void (*run)(const Agent& agent, const char* argument);
};

constexpr AgentCommand kCommands[] = {
    {"proc ", AddSafeProcess},
    {"status ", SetStatus},
    {"pin", PrintPin},
};

constexpr char kStopCommand[] = "stop";

// Obeys its input until told to stop or the input ends.
void Serve(const Agent& agent)
{
    char line[kCommandSize];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        if (std::strcmp(line, kStopCommand) == 0) {
            return;
        }
        for (const AgentCommand& command : kCommands) {
            if (std::strncmp(line, command.word, std::strlen(command.word)) == 0) {
                command.run(agent, line + std::strlen(command.word));
            }
        }
    }
}

}  // namespace

int RunLoaderAgent(int argc, char** argv)
{
    if (argc < kAgentArguments) {
        return kUsageError;
    }
    // Signals of the tests must not end the agent; SIGKILL still does.
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    void* library = dlopen(argv[0], RTLD_NOW);
    const auto getLoader =
        library != nullptr ? reinterpret_cast<get_ebpf_loader_fn>(dlsym(library, "get_ebpf_loader"))
                           : nullptr;
    if (getLoader == nullptr) {
        WriteLine("failed %s", dlerror());
        return 1;
    }
    const ebpf_loader_ops* ops = getLoader();
    ops->set_event_callback(PrintRecord);
    const std::string objectPath = argv[1];
    int result = 0;
    std::thread run([ops, &objectPath, &result] { result = ops->run(objectPath.c_str()); });
    if (WaitUntilRunning(ops)) {
        WriteLine("running %d", static_cast<int>(getpid()));
        Serve({ops, library});
    } else {
        WriteLine("failed %d", ops->start_status());
    }
    ops->stop();
    run.join();
    WriteLine("stopped %d", result);
    return result == 0 ? 0 : 1;
}
