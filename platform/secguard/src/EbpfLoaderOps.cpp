/*
 * Hands out a static table of functions that each forward to the one CSecGuardLoader instance,
 * which holds all the state.
 */
#include "EbpfLoader.h"
#include "SecGuardLoader.h"

namespace {

int SetEventCallback(ebpf_loader_event_callback callback)
{
    return CSecGuardLoader::Instance().SetEventCallback(callback);
}

int Run(const char* objectPath)
{
    return CSecGuardLoader::Instance().Run(objectPath);
}

int Stop()
{
    return CSecGuardLoader::Instance().Stop();
}

int StartStatus()
{
    return CSecGuardLoader::Instance().StartStatus();
}

int IsRunning()
{
    return CSecGuardLoader::Instance().IsRunning();
}

int Command(const ebpf_loader_cmd* cmd)
{
    return CSecGuardLoader::Instance().Command(cmd);
}

// The order has to match the fields of ebpf_loader_ops, since the entries are assigned by
// position.
constexpr ebpf_loader_ops kLoaderOps = {
    SetEventCallback, Run, Stop, StartStatus, IsRunning, Command,
};

}  // namespace

const ebpf_loader_ops* get_ebpf_loader(void)
{
    return &kLoaderOps;
}
