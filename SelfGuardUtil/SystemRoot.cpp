#include "SelfGuardUtil/SystemRoot.h"

#include <cstdlib>

namespace {
constexpr char kHostRootVariable[] = "OSTRUM_HOST_ROOT";
}

std::string GetSystemRootPath(const std::string& path)
{
    // A process started with raised privileges (set-user-ID, file capabilities) takes nothing
    // from an environment its starter chose: the machine's own paths then.
    const char* root = secure_getenv(kHostRootVariable);
    if (root == nullptr || *root == '\0') {
        return path;
    }
    std::string prefix(root);
    while (prefix.size() > 1 && prefix.back() == '/') {
        prefix.pop_back();
    }
    if (prefix == "/") {
        return path;
    }
    return prefix + path;
}
