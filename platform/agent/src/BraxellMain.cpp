// Braxell: the reference agent daemon. It loads the self-protection module as a host does, or,
// started with --stopdriver, is the uninstall program that unloads the protection driver.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "AgentOptions.h"
#include "Braxell.h"
#include "StopDriver.h"
#include "ToolUtil.h"

namespace {

constexpr int kUsageError = 2;

}  // namespace

// Edge: the program's entry; nothing escapes it.
int main(int argc, char** argv) noexcept
{
    try {
        agent::AgentOptions options;
        std::string error;
        if (!agent::ParseAgentOptions(std::vector<std::string>(argv + 1, argv + argc),
                                      zyn::CToolUtil::GetApplicationFilePath(), options, error)) {
            std::fprintf(stderr, "Braxell: %s\n%s", error.c_str(), agent::AgentUsage().c_str());
            return kUsageError;
        }
        if (options.help) {
            std::fputs(agent::AgentUsage().c_str(), stdout);
            return 0;
        }
        if (!agent::CheckAgentFiles(options, error)) {
            std::fprintf(stderr, "Braxell: %s\n", error.c_str());
            return agent::kAgentFailed;
        }
        return options.stopDriver ? agent::RunStopDriver() : agent::RunAgent(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Braxell: %s\n", error.what());
        return agent::kAgentFailed;
    }
}
