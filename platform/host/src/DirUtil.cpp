#include "DirUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "DirStream.h"
#include "UniqueFd.h"

namespace zyn {
namespace {

using detail::CDirStream;
using detail::CUniqueFd;

constexpr mode_t kNewDirMode = 0755;
constexpr char kSeparator = '/';
// Each level holds one descriptor; deeper trees are refused rather than exhausting them.
constexpr int kMaxRemoveDepth = 256;

bool RemoveContents(int dirFd, int depth);

// Works relative to the parent's descriptor with O_NOFOLLOW, so a link swapped in for a
// directory is unlinked instead of followed out of the tree.
bool RemoveEntry(int parentFd, const char* name, int depth)
{
    struct stat info {};
    if (fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISDIR(info.st_mode)) {
        return unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
    }
    CUniqueFd child(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.Valid() || !RemoveContents(child.Get(), depth + 1)) {
        return false;
    }
    child.Close();
    return unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool RemoveContents(int dirFd, int depth)
{
    if (depth > kMaxRemoveDepth) {
        return false;
    }
    // The stream takes over the descriptor it is given; the caller keeps its own.
    CDirStream dir(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!dir.Valid()) {
        return false;
    }
    bool ok = true;
    while (const char* name = dir.Next()) {
        ok = RemoveEntry(dirFd, name, depth) && ok;
    }
    return ok;
}

}  // namespace

bool CDirUtil::IsDir(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool CDirUtil::MakeDirPath(const std::string& path)
{
    if (path.empty()) {
        return false;
    }
    for (std::size_t slash = path.find(kSeparator, 1); slash != std::string::npos;
         slash = path.find(kSeparator, slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), kNewDirMode);
    }
    mkdir(path.c_str(), kNewDirMode);
    return IsDir(path);
}

bool CDirUtil::RemoveDir(const std::string& path)
{
    struct stat info {};
    if (path.empty()) {
        return false;
    }
    if (lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT;
    }
    if (S_ISLNK(info.st_mode)) {
        return unlink(path.c_str()) == 0;
    }
    if (!S_ISDIR(info.st_mode)) {
        return false;
    }
    return RemoveEntry(AT_FDCWD, path.c_str(), 0);
}

}  // namespace zyn
