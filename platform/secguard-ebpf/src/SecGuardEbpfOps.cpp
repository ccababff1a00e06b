/*
 * Puts the loader singleton behind a table of plain C functions. Each entry passes a small lambda
 * to Guarded, which fetches the instance, runs the call and turns an exception into an error code.
 * The status query goes the same way but is a function of its own, outside the table.
 */
#include <cerrno>
#include <exception>

#include "EbpfLoader.h"
#include "LoaderLog.h"
#include "SecGuardEbpfLoader.h"
#include "SecGuardEbpfStatus.h"

namespace {

constexpr char kLogSource[] = "SecGuardEbpfOps";

// Edge: every entry is called across the library's C boundary; nothing escapes.
template <typename Call>
int Guarded(const char* operation, Call call) noexcept
{
    // Instance is called inside the try because creating the loader may itself throw. Whatever the
    // exception was, the caller sees -ENOMEM; only the log tells more.
    try {
        return call(CSecGuardEbpfLoader::Instance());
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_ERROR, "%s failed: %s", operation, error.what());
    } catch (...) {
        SG_LOG(SG_LOG_ERROR, "%s failed", operation);
    }
    return -ENOMEM;
}

int SetEventCallback(ebpf_loader_event_callback callback) noexcept
{
    return Guarded("set_event_callback", [callback](CSecGuardEbpfLoader& loader) {
        return loader.SetEventCallback(callback);
    });
}

int Run(const char* objectPath) noexcept
{
    return Guarded("run",
                   [objectPath](CSecGuardEbpfLoader& loader) { return loader.Run(objectPath); });
}

int Stop() noexcept
{
    return Guarded("stop", [](CSecGuardEbpfLoader& loader) { return loader.Stop(); });
}

int StartStatus() noexcept
{
    return Guarded("start_status",
                   [](CSecGuardEbpfLoader& loader) { return loader.StartStatus(); });
}

int IsRunning() noexcept
{
    return Guarded("is_running", [](CSecGuardEbpfLoader& loader) { return loader.IsRunning(); });
}

int Command(const ebpf_loader_cmd* cmd) noexcept
{
    return Guarded("command", [cmd](CSecGuardEbpfLoader& loader) { return loader.Command(cmd); });
}

// Filled by position, and Stop, StartStatus and IsRunning share one signature, so the compiler
// would not notice two of them swapped.
constexpr ebpf_loader_ops kLoaderOps = {
    SetEventCallback, Run, Stop, StartStatus, IsRunning, Command,
};

}  // namespace

const ebpf_loader_ops* get_ebpf_loader(void)
{
    return &kLoaderOps;
}

int secguard_ebpf_get_status(struct secguard_ebpf_status* status)
{
    return Guarded("status",
                   [status](CSecGuardEbpfLoader& loader) { return loader.GetStatus(status); });
}
