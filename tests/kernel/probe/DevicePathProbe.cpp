// Prints the device path the module would open in a process started with the environment it
// was given, on a machine whose process 1 is a systemd init: what a set-user-ID start makes of
// OSTRUM_HOST_ROOT and OSTRUM_CONTAINER.

#include <cstdio>

#include "common/FakeProcessUtil.h"
#include "kernel/KGuard.h"

namespace {
constexpr int kInitPid = 1;
}

int main()
{
    sgtest::ScopedFakeProcessUtil processes;
    sgtest::FakeProcessUtil::Process init;
    init.name = "systemd";
    processes->Add(kInitPid, init);
    std::printf("%s\n", get_dev_path_env().c_str());
    return 0;
}
