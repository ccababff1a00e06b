// The smallest host of the module: the host's singletons, then the module, started, polled
// once and stopped from this one control thread.
//
//   embed-selfguard ROOT     ROOT: the agent root (its client/ and conf/ are made)

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "Config.h"
#include "CurrentVersionCache.h"
#include "DirUtil.h"
#include "FileUtil.h"
#include "Ipc.h"
#include "MtIntf.h"
#include "OstrumPathInfo.h"
#include "module/ModuleSelfGuard.h"

namespace {

constexpr char kClientVersion[] = "1.0.0";
constexpr char kShutdownMarker[] = "/shutdown";
constexpr char kShutdownText[] = "orderly";

// What the module reaches through CSingleton<T>; it must exist before the module does.
class CHostSingletons {
public:
    explicit CHostSingletons(const std::string& root)
    {
        zyn::COstrumPathInfo* paths = CSingleton<zyn::COstrumPathInfo>::NewInstance();
        paths->SetOstrumRootPath(root);
        paths->SetOstrumClientPath(root + "/client");
        paths->SetGlobalCfgPath(root + "/conf");
        CSingleton<CConfig>::NewInstance()->SetClientVersion(kClientVersion);
        CSingleton<CCurrentVersionCache>::NewInstance();
        CSingleton<CIpc>::NewInstance();
    }
    ~CHostSingletons()
    {
        CSingleton<CIpc>::RemoveInstance();
        CSingleton<CCurrentVersionCache>::RemoveInstance();
        CSingleton<CConfig>::RemoveInstance();
        CSingleton<zyn::COstrumPathInfo>::RemoveInstance();
    }
    CHostSingletons(const CHostSingletons&) = delete;
    CHostSingletons& operator=(const CHostSingletons&) = delete;
};

int RunModule(const std::string& root)
{
    const auto module = std::make_unique<CModuleSelfGuard>();
    if (!module->StartWork() || !module->IsWork()) {
        std::fprintf(stderr, "embed-selfguard: the module does not start\n");
        return 1;
    }
    std::printf("module started\n");
    // The monitor's poll, as a host makes it every few seconds.
    const std::map<std::string, std::string> health = CMtIntf::QueryExceptionInfo();
    std::printf("health values: %zu\n", health.size());
    if (!module->StopWork() || module->IsWork()) {
        std::fprintf(stderr, "embed-selfguard: the module does not stop\n");
        return 1;
    }
    // A relaunch after a reboot reads this as an orderly stop.
    if (!zyn::CFileUtil::WriteNewFile(root + "/client" + kShutdownMarker, kShutdownText, true)) {
        std::fprintf(stderr, "embed-selfguard: cannot write the shutdown marker\n");
        return 1;
    }
    std::printf("module stopped\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: embed-selfguard ROOT\n");
        return 2;
    }
    const std::string root = argv[1];
    if (!zyn::CDirUtil::MakeDirPath(root + "/client") ||
        !zyn::CDirUtil::MakeDirPath(root + "/conf")) {
        std::fprintf(stderr, "embed-selfguard: cannot make the agent's directories in %s\n",
                     root.c_str());
        return 1;
    }
    const CHostSingletons host(root);
    return RunModule(root);
}
