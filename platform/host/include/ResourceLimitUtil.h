#pragma once

#include <string>

#include "ZynExport.h"

namespace zyn {

class ZYN_EXPORT IResourceLimitUtil {
public:
    // The cgroup task file ("cgroup.procs") of the agent's own cgroup.
    virtual bool GetCgroupPath(std::string& path) = 0;
    // The limit text handed to CToolUtil::StartProcess for a child process: empty for none,
    // otherwise a cgroup task file the child joins.
    virtual std::string GetResourceLimitText() = 0;

protected:
    ~IResourceLimitUtil() = default;
};

IResourceLimitUtil* GetResourceLimitUtil();

}  // namespace zyn
