/*
 * Replaces and removes single files relative to an open directory, with path variants that first
 * split off and open the parent through OpenParentDir. A replacement is written in full to a
 * randomly named file in the same directory, closed, and only then renamed over the target; a
 * failure before that leaves the target as it was.
 */
#include "SelfGuardUtil/AgentTreeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "SelfGuardUtil/AgentTreeDir.h"
#include "SelfGuardUtil/DescriptorIo.h"
#include "SelfGuardUtil/UniqueFd.h"

namespace {

constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kNewFileMode = 0644;
constexpr char kTemporaryMark[] = ".";
constexpr int kNameAttempts = 8;

// A fresh file under a random name: nobody can have planted anything there beforehand.
CUniqueFd CreateTemporaryFile(int dir, const std::string& name, std::string& temporary)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        temporary = kTemporaryMark + name + kTemporaryMark + RandomNameSuffix();
        CUniqueFd file(::openat(dir, temporary.c_str(), kNewFileFlags, kNewFileMode));
        // Only a name already taken is worth another round; other errors go straight back to the
        // caller.
        if (file.Valid() || errno != EEXIST) {
            return file;
        }
    }
    return CUniqueFd();
}

}  // namespace

bool ReplaceFileAt(int dir, const std::string& name, const std::string& content)
{
    std::string temporary;
    CUniqueFd file = CreateTemporaryFile(dir, name, temporary);
    if (!file.Valid()) {
        return false;
    }
    const bool written = WriteFully(file.Get(), content.data(), content.size());
    // The order matters: close can report a late write error, so it comes before the rename, and
    // it runs even when the write failed.
    if (file.Close() && written && ::renameat(dir, temporary.c_str(), dir, name.c_str()) == 0) {
        return true;
    }
    // The cleanup may set errno itself, so the error that caused the failure is kept across it.
    const int error = errno;
    static_cast<void>(::unlinkat(dir, temporary.c_str(), 0));
    errno = error;
    return false;
}

bool RemoveFileAt(int dir, const std::string& name)
{
    return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
}

bool IsDirectoryAt(int dir, const std::string& name)
{
    struct stat info {};
    return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

bool ReplaceAgentFile(const std::string& path, const std::string& content)
{
    std::string name;
    const CUniqueFd dir = OpenParentDir(path, name);
    return dir.Valid() && ReplaceFileAt(dir.Get(), name, content);
}

bool RemoveAgentFile(const std::string& path)
{
    std::string name;
    const CUniqueFd dir = OpenParentDir(path, name);
    if (!dir.Valid()) {
        // OpenParentDir reports ENOENT both for a missing parent and for a path without a file
        // name such as "/a/b/", so both count as nothing to remove.
        return errno == ENOENT;
    }
    return IsDirectoryAt(dir.Get(), name) || RemoveFileAt(dir.Get(), name);
}
