#include "kernel/DoExecveSymbol.h"

#include <cstddef>
#include <string_view>

#include "CurrentVersionCache.h"
#include "FileUtil.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/SystemRoot.h"
#include "ToolUtil.h"
#include "kernel/DriverSecGuard.h"

namespace {

constexpr char kLogSource[] = "kernel/SecGuardProbe";

constexpr char kKallsymsPath[] = "/proc/kallsyms";
constexpr char kLineFeed = '\n';
constexpr char kFieldSeparator = kProcFieldSeparator[0];
// The symbol name is the third field, after the address and the type.
constexpr std::size_t kFieldsBeforeName = 2;
// Room for a line cut between two pieces of the file. A kernel symbol name holds at most 512
// bytes, so a real table never makes it grow.
constexpr std::size_t kCarriedLineReserve = 1024;

// Compiler clones of the exec routine across kernel versions, in order of preference.
constexpr std::string_view kExecRoutinePrefixes[] = {
    "do_execve_common.isra.",
    "do_execveat_common.isra.",
    "__do_execve_file",
};
// A split-off cold path of a routine, not the routine itself.
constexpr std::string_view kColdPartMarker = ".cold";

// A long table is scanned in slices so the scan does not hog a CPU.
constexpr std::size_t kPaceEveryLines = 1000;
constexpr std::size_t kPaceAtLine = kPaceEveryLines - 1;
constexpr unsigned int kPaceMilliseconds = 10;

bool IsExecRoutine(std::string_view name)
{
    if (name.find(kColdPartMarker) != std::string_view::npos) {
        return false;
    }
    for (const std::string_view prefix : kExecRoutinePrefixes) {
        if (name.substr(0, prefix.size()) == prefix) {
            return true;
        }
    }
    return false;
}

// The third field of the line split at single spaces, empty fields kept; false when the line
// has fewer than three fields.
bool SymbolNameOf(std::string_view line, std::string_view& name)
{
    std::size_t start = 0;
    for (std::size_t field = 0; field < kFieldsBeforeName; ++field) {
        const std::size_t separator = line.find(kFieldSeparator, start);
        if (separator == std::string_view::npos) {
            return false;
        }
        start = separator + 1;
    }
    const std::size_t end = line.find(kFieldSeparator, start);
    name = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    return true;
}

// The table's lines as the file arrives piece by piece, counted from 0 as the pacing counts
// them; only a line cut between two pieces is copied.
class SymbolScan {
public:
    SymbolScan() { m_carried.reserve(kCarriedLineReserve); }

    // False once the symbol is found: the rest of the table need not be read.
    bool Feed(const char* data, std::size_t size)
    {
        std::string_view rest(data, size);
        for (std::size_t end = rest.find(kLineFeed); end != std::string_view::npos;
             end = rest.find(kLineFeed)) {
            if (ScanCarriedLine(rest.substr(0, end))) {
                return false;
            }
            rest.remove_prefix(end + 1);
        }
        m_carried.append(rest);
        return true;
    }

    // The last line, when the table does not end with a line feed.
    void Finish()
    {
        if (m_symbol.empty() && !m_carried.empty()) {
            ScanCarriedLine(std::string_view());
        }
    }

    const std::string& Symbol() const { return m_symbol; }

private:
    bool ScanCarriedLine(std::string_view tail)
    {
        if (m_carried.empty()) {
            return ScanLine(tail);
        }
        m_carried.append(tail);
        const bool found = ScanLine(m_carried);
        m_carried.clear();
        return found;
    }

    bool ScanLine(std::string_view line)
    {
        const std::size_t index = m_nLine++;
        std::string_view name;
        if (!SymbolNameOf(line, name)) {
            return false;
        }
        if (IsExecRoutine(name)) {
            m_symbol.assign(name);
            return true;
        }
        if (index % kPaceEveryLines == kPaceAtLine) {
            zyn::CToolUtil::msleep(kPaceMilliseconds);
        }
        return false;
    }

    std::string m_carried;
    std::size_t m_nLine = 0;
    std::string m_symbol;
};

}  // namespace

// The table is read in pieces through the host's file utility instead of as a list of lines:
// the same first 100 MiB and the same pauses, without a copy of every line.
std::string FindDoExecveSymbol()
{
    SymbolScan scan;
    const bool read = zyn::CFileUtil::ReadFileByChunk(
        GetSystemRootPath(kKallsymsPath), kMaxWholeFileSize,
        [&scan](const char* data, std::size_t size) { return scan.Feed(data, size); });
    if (!read) {
        SG_LOG(SG_LOG_ERROR, "read kernel symbol fail");
        return std::string();
    }
    scan.Finish();
    return scan.Symbol();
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
