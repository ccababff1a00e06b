// The kernel's symbol table "/proc/kallsyms" of the system root, through the install's look-up
// of the exec routine: a scan, whose result the host's cache then answers for later installs.

#include <cstddef>
#include <cstdint>
#include <string>

#include "CurrentVersionCache.h"
#include "common/AgentScene.h"
#include "common/FuzzCheck.h"
#include "common/FuzzInput.h"
#include "kernel/DoExecveSymbol.h"
#include "state/Singleton.h"

namespace {

constexpr char kKallsyms[] = "/proc/kallsyms";
constexpr bool kScan = false;
constexpr bool kFromCache = true;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sgfuzz::AgentScene scene;
    scene.Root().WriteFile(kKallsyms, sgfuzz::InputText(data, size));
    CSingleton<CCurrentVersionCache>::NewInstance();
    const std::string symbol = GetDoExecveSymbol(kScan);
    sgfuzz::Require(GetDoExecveSymbol(kFromCache) == symbol, "the symbol found is the one cached");
    CSingleton<CCurrentVersionCache>::RemoveInstance();
    return 0;
}
