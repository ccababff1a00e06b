#include "install/EnvironmentChecks.h"

#include <map>
#include <string>

#include "ProcessUtil.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/TrustedProcess.h"
#include "StringUtil.h"
#include "ToolUtil.h"
#include "kernel/DriverSecGuard.h"

namespace {

constexpr char kLogSource[] = "SelfGuardUtil/SelfGuardUtil";

// Kernel modules that hook what the driver hooks, in the order they are looked for.
constexpr const char* kBlackDrivers[] = {"esmfile", "drovix"};
// Words in the executable path of a product the driver cannot run beside.
constexpr const char* kBlackSoftwareWords[] = {"falcon"};

// The scan pauses before the processes whose count has this bit clear.
constexpr unsigned int kScanPauseBit = 256;
constexpr unsigned int kScanPauseMilliseconds = 10;

bool NamesBlackSoftware(const std::string& loweredText)
{
    for (const char* word : kBlackSoftwareWords) {
        if (loweredText.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A product is known by the program it runs and the user running it: any user can put the
// product's word into the command line of a process of its own.
bool IsBlackSoftwareProcess(zyn::IProcessUtil& processUtil, int pid)
{
    std::string loweredPath;
    return processUtil.GetProcessPath(loweredPath, pid, true, true) &&
           NamesBlackSoftware(loweredPath) && IsRunByTrustedUser(processUtil, pid);
}

}  // namespace

std::string IsContainBlackDriver()
{
    IDriverSecGuard* driver = GetDriverSecGuard();
    if (driver == nullptr) {
        return std::string();
    }
    for (const char* name : kBlackDrivers) {
        if (driver->IsDriverRunning(name)) {
            return name;
        }
    }
    return std::string();
}

std::string IsContainBlackSoftware()
{
    zyn::IProcessUtil* processUtil = zyn::GetProcessUtil();
    std::map<int, std::string> processes;
    if (processUtil == nullptr || !processUtil->GetProcessList(processes, true, false)) {
        return std::string();
    }
    unsigned int examined = 0;
    for (const auto& process : processes) {
        ++examined;
        if ((examined & kScanPauseBit) == 0) {
            zyn::CToolUtil::msleep(kScanPauseMilliseconds);
        }
        std::string detail;
        std::string lowered;
        // An empty text (a process gone meanwhile) fails the lower-casing as well.
        if (!processUtil->GetProcessDetail(detail, process.first) ||
            !zyn::CStringUtil::ToLower(detail, lowered)) {
            continue;
        }
        if (IsBlackSoftwareProcess(*processUtil, process.first)) {
            SG_LOG(SG_LOG_ERROR, "find black process %s", detail.c_str());
            return lowered;
        }
    }
    return std::string();
}
