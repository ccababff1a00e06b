#include "ResourceLimitUtil.h"

#include <unistd.h>

#include <vector>

#include "FileUtil.h"
#include "HostOverrides.h"
#include "HostTestControl.h"
#include "StringUtil.h"

namespace zyn {
namespace {

constexpr char kSelfCgroupFile[] = "/proc/self/cgroup";
constexpr char kCgroupRoot[] = "/sys/fs/cgroup";
constexpr char kTaskFile[] = "cgroup.procs";
constexpr std::size_t kCgroupFileLimit = 64 * 1024;
// The unified hierarchy first, then the v1 hierarchies that every process belongs to.
constexpr const char* kControllers[] = {"", "pids", "cpu"};

// "<root>[/<controller>]<path>/cgroup.procs", without a doubled slash for the root cgroup.
std::string TaskFilePath(const std::string& controller, const std::string& cgroup)
{
    std::string path = kCgroupRoot;
    if (!controller.empty()) {
        path += "/" + controller;
    }
    if (cgroup != "/") {
        path += cgroup;
    }
    return path + "/" + kTaskFile;
}

bool ListsController(const std::string& controllers, const std::string& wanted)
{
    if (wanted.empty()) {
        return controllers.empty();
    }
    for (const std::string& controller : CStringUtil::StringSplit(controllers, ",", true)) {
        if (controller == wanted) {
            return true;
        }
    }
    return false;
}

// The cgroup of each line of /proc/self/cgroup (hierarchy-id:controllers:path) that belongs to
// `controller` ("" : v2).
bool FindTaskFile(const std::vector<std::string>& lines, const std::string& controller,
                  std::string& path)
{
    for (const std::string& line : lines) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string cgroup = line.substr(second + 1);
        // A hybrid system lists a v2 line too; only an existing task file is an answer.
        if (ListsController(controllers, controller) && !cgroup.empty() && cgroup[0] == '/' &&
            access(TaskFilePath(controller, cgroup).c_str(), F_OK) == 0) {
            path = TaskFilePath(controller, cgroup);
            return true;
        }
    }
    return false;
}

class CResourceLimitUtil final : public IResourceLimitUtil {
public:
    bool GetCgroupPath(std::string& path) override
    {
        detail::CgroupPathValue forced;
        if (detail::CgroupPathOverride().Get(forced)) {
            path = forced.path;
            return forced.ok;
        }
        std::vector<std::string> lines;
        if (!CFileUtil::ReadFileLineToList(kSelfCgroupFile, lines, kCgroupFileLimit)) {
            return false;
        }
        for (const char* controller : kControllers) {
            if (FindTaskFile(lines, controller, path)) {
                return true;
            }
        }
        return false;
    }

    // The agent sets no limits of its own on the processes it starts.
    std::string GetResourceLimitText() override { return std::string(); }
};

}  // namespace

namespace detail {

CHostOverride<CgroupPathValue>& CgroupPathOverride()
{
    static CHostOverride<CgroupPathValue> s_override;
    return s_override;
}

}  // namespace detail

IResourceLimitUtil* GetResourceLimitUtil()
{
    static CResourceLimitUtil s_util;
    return &s_util;
}

namespace test {

void SetCgroupPath(const std::string& path, bool ok)
{
    detail::CgroupPathOverride().Set(detail::CgroupPathValue{path, ok});
}

}  // namespace test
}  // namespace zyn
