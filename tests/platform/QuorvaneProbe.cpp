// A process of a sandbox as the preloaded driver sees it: it makes the kernel calls the module
// makes, with the C library's own functions, and prints "step=result errno" for each.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DriverContract.h"
#include "EventRecord.h"
#include "ModuleImage.h"

namespace {

// Shared by the steps: "open" sets it and the device steps use it. "close" leaves the old number
// in place, so those steps belong between the two.
int s_nFd = -1;

// Must directly follow the call it reports, because errno is read here. A success prints as
// "load=0 0", a refused unload on Linux as "unload=-1 11".
void Print(const std::string& step, long result)
{
    std::printf("%s=%ld %d\n", step.c_str(), result, result < 0 ? errno : 0);
    // Output to a pipe is buffered in blocks; without the flush a test waiting for "wait=0" would
    // see nothing while the probe blocks.
    std::fflush(stdout);
}

std::string DevicePath()
{
    const char* root = std::getenv("OSTRUM_HOST_ROOT");
    return std::string(root != nullptr ? root : "") + quorvane::kDevicePath;
}

void Fetch()
{
    std::string buffer(quorvane::kEventRecordSize, '\0');
    // The request carries the buffer's size and its address as an integer, so the buffer must stay
    // alive and unresized until the ioctl returns.
    quorvane::EventFetch fetch{buffer.size(), reinterpret_cast<uint64_t>(buffer.data())};
    const int result = ioctl(s_nFd, quorvane::CMD_EVENT_GET, &fetch);
    Print("fetch", result);
    if (result >= 0) {
        std::printf("event=%s\n", quorvane::DescribeEventRecord(buffer).c_str());
    }
}

void Step(const std::string& step, const char* value)
{
    if (step == "load") {
        const std::string image = quorvane::MakeModuleImage("probe");
        Print(step, syscall(SYS_init_module, image.data(), image.size(), "arg_suffix=probe"));
    } else if (step == "open") {
        s_nFd = open(DevicePath().c_str(), O_RDWR | O_CLOEXEC);
        Print(step, s_nFd);
    } else if (step == "status") {
        // A word given without a value passes 0, which is what atol makes of empty text.
        Print(step, ioctl(s_nFd, quorvane::CMD_SET_STATUS, std::atol(value)));
    } else if (step == "workmode") {
        Print(step, ioctl(s_nFd, quorvane::CMD_SET_WORKMODE, std::atol(value)));
    } else if (step == "safe") {
        Print(step, ioctl(s_nFd, quorvane::CMD_SAFE_PATH_ADD, value));
    } else if (step == "unhook") {
        Print(step, ioctl(s_nFd, quorvane::CMD_UNINSTALL_HOOK, 0));
    } else if (step == "fetch") {
        Fetch();
    } else if (step == "close") {
        Print(step, close(s_nFd));
    } else if (step == "unload") {
        // O_NONBLOCK makes the call fail at once when the module is in use.
        Print(step, syscall(SYS_delete_module, quorvane::kModuleName, O_NONBLOCK));
    } else if (step == "uname") {
        utsname name{};
        Print(step, uname(&name));
        std::printf("release=%s\n", name.release);
    } else if (step == "wait") {
        // Holds whatever it opened until its standard input ends.
        Print(step, 0);
        char ignored;
        while (read(STDIN_FILENO, &ignored, 1) > 0) {
        }
    } else {
        Print("unknown " + step, -1);
    }
}

}  // namespace

// Steps: load open status=N workmode=N safe=PATH unhook fetch close unload uname wait.
int main(int argc, char** argv)
{
    for (int index = 1; index < argc; ++index) {
        const std::string word = argv[index];
        const std::size_t equals = word.find('=');
        // For "safe=/opt/ostrum" equals is 4, so the step is "safe" and the value starts at
        // character 5. The value points into argv and so lives as long as the process.
        Step(word.substr(0, equals), equals == std::string::npos ? "" : argv[index] + equals + 1);
    }
    // Failed steps do not change the exit status; a caller has to read the printed lines.
    return 0;
}
