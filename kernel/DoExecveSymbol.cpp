#include "kernel/DoExecveSymbol.h"

#include <cstddef>
#include <vector>

#include "CurrentVersionCache.h"
#include "FileUtil.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/SystemRoot.h"
#include "StringUtil.h"
#include "ToolUtil.h"
#include "kernel/DriverSecGuard.h"

namespace {

constexpr char kLogSource[] = "kernel/SecGuardProbe";

constexpr char kKallsymsPath[] = "/proc/kallsyms";
constexpr std::size_t kSymbolNameField = 2;
constexpr std::size_t kMinSymbolFields = kSymbolNameField + 1;

// Compiler clones of the exec routine across kernel versions, in order of preference.
constexpr const char* kExecRoutinePrefixes[] = {
    "do_execve_common.isra.",
    "do_execveat_common.isra.",
    "__do_execve_file",
};
// A split-off cold path of a routine, not the routine itself.
constexpr char kColdPartMarker[] = ".cold";

// A long table is scanned in slices so the scan does not hog a CPU.
constexpr std::size_t kPaceEveryLines = 1000;
constexpr std::size_t kPaceAtLine = kPaceEveryLines - 1;
constexpr unsigned int kPaceMilliseconds = 10;

bool IsExecRoutine(const std::string& name)
{
    if (name.find(kColdPartMarker) != std::string::npos) {
        return false;
    }
    for (const char* prefix : kExecRoutinePrefixes) {
        if (zyn::CStringUtil::StartWith(name, prefix, false)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string FindDoExecveSymbol()
{
    std::vector<std::string> lines;
    if (!zyn::CFileUtil::ReadFileLineToList(GetSystemRootPath(kKallsymsPath), lines,
                                            kMaxWholeFileSize)) {
        SG_LOG(SG_LOG_ERROR, "read kernel symbol fail");
        return std::string();
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> fields =
            zyn::CStringUtil::StringSplit(lines[i], kProcFieldSeparator, false);
        if (fields.size() < kMinSymbolFields) {
            continue;
        }
        if (IsExecRoutine(fields[kSymbolNameField])) {
            return fields[kSymbolNameField];
        }
        if (i % kPaceEveryLines == kPaceAtLine) {
            zyn::CToolUtil::msleep(kPaceMilliseconds);
        }
    }
    return std::string();
}

std::string GetDoExecveSymbol(bool useCache)
{
    CCurrentVersionCache* cache = CSingleton<CCurrentVersionCache>::GetInstance();
    if (useCache) {
        return cache != nullptr ? cache->GetDoExecveSymbol() : std::string();
    }
    const std::string symbol = FindDoExecveSymbol();
    if (!symbol.empty() && cache != nullptr) {
        cache->CacheDoExecveSymbol(symbol);
    }
    return symbol;
}
