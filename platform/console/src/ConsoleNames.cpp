#include "ConsoleNames.h"

namespace console {

namespace {

struct Meaning {
    long long number;
    const char* text;
};

// SELF_GUARD_STATE, as the agent's health reports it.
constexpr Meaning kStates[] = {
    {0, "protection on"},
    {1, "ready for an install"},
    {2, "starting up"},
    {3, "driver removed"},
    {4, "driver installed, protection off"},
    {5, "removal through the uninstall program"},
    {6, "old driver migration"},
};

// Task results carry the module's error code negated.
constexpr Meaning kErrorCodes[] = {
    {0, "done"},
    {-2, "system not supported"},
    {-3, "install lock held by another process"},
    {-4, "disk full"},
    {-5, "download failed"},
    {-6, "conflicting software or driver"},
    {-8, "driver load failed"},
    {-9, "driver unload failed"},
    {-10, "protection through eBPF, not the kernel module"},
    {-101, "command not supported"},
    {-105, "work mode refused"},
    {-106, "agent root not protected"},
    {-110, "more than one old driver process"},
    {-111, "old driver process already stopping its driver"},
    {-112, "old driver process survived the kill"},
    {-113, "driver directory cannot be made"},
    {-114, "install directory cannot be removed"},
    {-116, "no usable uninstall program"},
    {-117, "uninstall program did not start"},
    {-118, "install refused in this state"},
    {-121, "system, kernel release or driver version unknown"},
    {-123, "old driver file cannot be removed"},
    {-125, "driver owner file cannot be written"},
    {-126, "driver owner file cannot be removed"},
    {-127, "a task runs inside the driver"},
    {-128, "driver removal under way or hanging"},
    {-129, "uninstall program cannot be made executable"},
    {-130, "task queue full"},
    {-131, "old driver too old or of an unknown build"},
    {-133, "old driver build may hang on removal"},
    {-134, "enable failed"},
    {-136, "protection through eBPF"},
    {-137, "eBPF install failed"},
    {-138, "eBPF enable failed"},
    {-139, "eBPF refused the agent's root"},
};

// The two bits of the client mode the module reads.
constexpr long long kHoldOffBit = 1;
constexpr long long kNoRelaunchBit = 2;

// What the help lists: the values the two bits make.
constexpr long long kModesShown[] = {0, 1, 2, 3};

template <std::size_t N>
std::string Find(const Meaning (&table)[N], long long number)
{
    for (const Meaning& meaning : table) {
        if (meaning.number == number) {
            return meaning.text;
        }
    }
    return std::string();
}

}  // namespace

std::string StateMeaning(long long state)
{
    return Find(kStates, state);
}

std::string ErrorCodeMeaning(long long errCode)
{
    return Find(kErrorCodes, errCode);
}

// A bit set: the guard holds off while bit 0 is set (and leaves queued tasks waiting while the
// mode is exactly 1); bit 1 switches the relaunch after a reboot off.
std::string ModeMeaning(long long mode)
{
    const bool holdOff = (mode & kHoldOffBit) != 0;
    const bool noRelaunch = (mode & kNoRelaunchBit) != 0;
    if (!holdOff && !noRelaunch) {
        return "protection not held off, relaunch after a reboot on";
    }
    std::string text;
    if (holdOff) {
        text = "protection held off by the client mode";
        text += mode == kHoldOffBit ? ", queued tasks wait too" : "";
    }
    if (noRelaunch) {
        text += (text.empty() ? "" : ", ") + std::string("relaunch after a reboot off");
    }
    return text;
}

std::string ModeTable()
{
    std::string table;
    for (const long long mode : kModesShown) {
        table += "        " + std::to_string(mode) + "  " + ModeMeaning(mode) + "\n";
    }
    return table;
}

}  // namespace console
