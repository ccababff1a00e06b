/*
 * Opens, creates and removes directories through descriptors, so that later steps act on the
 * directory that was opened and not on whatever its path names by then. Subdirectories are walked
 * part by part, each opened relative to the descriptor of the one before and refused when it is a
 * link. Private directories go through a make and remove pair: a random hidden name is created
 * with mkdirat, and removal empties the directory through its own descriptor before taking the
 * name away. Results come back as CUniqueFd, and callers tell failures apart by errno.
 */
#include "SelfGuardUtil/AgentTreeDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// O_NOFOLLOW covers just the last component of a path, which is why callers pass a single name at
// a time.
constexpr int kSubDirFlags = kDirFlags | O_NOFOLLOW;
constexpr mode_t kNewDirMode = 0755;
constexpr mode_t kPrivateDirMode = 0700;
constexpr char kSeparator = '/';
constexpr char kHiddenMark[] = ".";
constexpr char kSuffixMark[] = ".";
constexpr char kHexDigits[] = "0123456789abcdef";
// Eight bytes become sixteen hexadecimal digits.
constexpr std::size_t kSuffixBytes = 8;
constexpr unsigned int kNibbleBits = 4;
constexpr unsigned int kNibbleMask = 0x0F;
// A random name taken already is picked again; only a flood of plants outlasts a few rounds.
constexpr int kNameAttempts = 8;

CUniqueFd OpenOrMakeSubDir(int base, const std::string& part, bool create)
{
    CUniqueFd dir(::openat(base, part.c_str(), kSubDirFlags));
    // Only ENOENT leads on to creation. A link at the name, even a dangling one, fails with
    // another error, so nothing is made in its place.
    if (dir.Valid() || !create || errno != ENOENT) {
        return dir;
    }
    // Someone else making it meanwhile is as good; a link made meanwhile fails the open.
    if (::mkdirat(base, part.c_str(), kNewDirMode) != 0 && errno != EEXIST) {
        return CUniqueFd();
    }
    // mkdirat gives no descriptor, so the name is opened again under the same no-link flags.
    return CUniqueFd(::openat(base, part.c_str(), kSubDirFlags));
}

struct DirStreamCloser {
    void operator()(DIR* stream) const { ::closedir(stream); }
};

bool RemoveEntriesOf(int dir)
{
    // fdopendir takes over the descriptor it is given and closedir closes it; the duplicate keeps
    // the caller's `dir` open.
    const int own = ::dup(dir);
    if (own < 0) {
        return false;
    }
    const std::unique_ptr<DIR, DirStreamCloser> stream(::fdopendir(own));
    if (!stream) {
        ::close(own);
        return false;
    }
    bool removed = true;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string name = entry->d_name;
        // Flags of 0 remove files and links but no directories, so a subdirectory makes the result
        // false. The loop still goes on to the remaining entries.
        if (name != "." && name != ".." && ::unlinkat(dir, name.c_str(), 0) != 0) {
            removed = false;
        }
    }
    return removed;
}

}  // namespace

CUniqueFd OpenAgentDir(const std::string& dir)
{
    return CUniqueFd(::open(dir.c_str(), kDirFlags));
}

CUniqueFd OpenAgentSubDir(int base, const std::string& relative, bool create)
{
    // Opening "." gives a descriptor of its own, so replacing `current` during the walk never
    // closes the caller's `base`.
    CUniqueFd current(::openat(base, ".", kDirFlags));
    std::size_t start = 0;
    while (current.Valid() && start < relative.size()) {
        std::size_t end = relative.find(kSeparator, start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        const std::string part = relative.substr(start, end - start);
        // Empty parts are skipped: "/a//b" visits "a" and then "b", and a leading separator does
        // not lead to the root.
        if (!part.empty()) {
            // The child is opened before the assignment replaces `current`, so the parent
            // descriptor is still open when it is needed.
            current = OpenOrMakeSubDir(current.Get(), part, create);
        }
        start = end + 1;
    }
    return current;
}

CUniqueFd OpenParentDir(const std::string& path, std::string& name)
{
    const std::size_t slash = path.rfind(kSeparator);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    // No file name, no file: nothing is made in whatever directory happens to be current.
    if (name.empty() || name == "." || name == "..") {
        errno = ENOENT;
        return CUniqueFd();
    }
    if (slash == std::string::npos) {
        return OpenAgentDir(".");
    }
    // "/a/b" opens "/a" with name "b". For "/b" the text before the slash is empty, so the root is
    // named explicitly.
    return OpenAgentDir(slash == 0 ? std::string(1, kSeparator) : path.substr(0, slash));
}

std::string RandomNameSuffix()
{
    unsigned char bytes[kSuffixBytes] = {};
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted; the loop asks for the rest
    // behind what is already filled.
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got <= 0 && errno != EINTR) {
            break;
        }
        filled += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    std::string suffix;
    for (const unsigned char byte : bytes) {
        // The high half comes first: 0xA7 gives "a7".
        suffix += kHexDigits[byte >> kNibbleBits];
        suffix += kHexDigits[byte & kNibbleMask];
    }
    return suffix;
}

CUniqueFd MakePrivateDir(int dir, const std::string& prefix, std::string& name)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        name = kHiddenMark + prefix + kSuffixMark + RandomNameSuffix();
        if (::mkdirat(dir, name.c_str(), kPrivateDirMode) == 0) {
            // The open may still fail here; `name` then keeps the name of the directory that was
            // made, unlike after a failed mkdirat, where it is cleared.
            return CUniqueFd(::openat(dir, name.c_str(), kSubDirFlags));
        }
        if (errno != EEXIST) {
            break;
        }
    }
    name.clear();
    return CUniqueFd();
}

bool RemovePrivateDir(int dir, const std::string& name)
{
    const CUniqueFd privateDir(::openat(dir, name.c_str(), kSubDirFlags));
    if (!privateDir.Valid()) {
        // A directory already gone counts as removed.
        return errno == ENOENT;
    }
    // AT_REMOVEDIR succeeds only on an empty directory, so the entries must go first.
    return RemoveEntriesOf(privateDir.Get()) && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}
