#include "SelfGuardUtil/WalkDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <memory>

#include "SelfGuardUtil/UniqueFd.h"
#include "SleepUtil.h"

namespace {

constexpr char kHiddenPrefix = '.';
// Every 64th entry examined (counts 63, 127, ...) yields to the host's loop sleep.
constexpr int32_t kPacingPeriod = 64;
constexpr int32_t kPacingPhase = 63;
constexpr WalkType kWalkTypeOther = static_cast<WalkType>(0);
constexpr int kNoDirFd = -1;

// Room for the entries of one getdents64 call; glibc's readdir takes as much.
constexpr std::size_t kListingBufferSize = 32 * 1024;

// Lists a directory with getdents64 into a buffer of its own. Unlike opendir it costs no fstat:
// the O_DIRECTORY open has already refused what is not a directory.
class DirListing {
public:
    explicit DirListing(const std::string& dir)
        : m_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
    }

    int Fd() const { return m_fd.Get(); }

    // The next entry; null at the end, or when the listing failed (false then).
    const dirent64* Next(bool& ok)
    {
        if (m_nOffset == m_nFilled && !Refill(ok)) {
            return nullptr;
        }
        const auto* entry = reinterpret_cast<const dirent64*>(m_buffer.get() + m_nOffset);
        m_nOffset += entry->d_reclen;
        return entry;
    }

private:
    bool Refill(bool& ok)
    {
        const ssize_t got = ::getdents64(m_fd.Get(), m_buffer.get(), kListingBufferSize);
        ok = got >= 0;
        m_nOffset = 0;
        m_nFilled = got > 0 ? static_cast<std::size_t>(got) : 0;
        return m_nFilled > 0;
    }

    CUniqueFd m_fd;
    // The kernel aligns its records to 8 bytes from the start of the buffer.
    std::unique_ptr<char[]> m_buffer{new char[kListingBufferSize]};
    std::size_t m_nFilled = 0;
    std::size_t m_nOffset = 0;
};

// A link to a directory counts as a directory; anything else that is not a regular file
// (sockets, fifos, devices, vanished entries) as neither.
WalkType KindOfMode(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return WALK_TYPE_DIR;
    }
    return S_ISREG(mode) ? WALK_TYPE_FILE : kWalkTypeOther;
}

// The listing's own type answers for everything but links and file systems that leave it
// open; only those cost a stat, which follows the link.
WalkType Classify(int dirFd, const dirent64& entry)
{
    switch (entry.d_type) {
        case DT_DIR:
            return WALK_TYPE_DIR;
        case DT_REG:
            return WALK_TYPE_FILE;
        case DT_LNK:
        case DT_UNKNOWN: {
            struct stat info {};
            return ::fstatat(dirFd, entry.d_name, &info, 0) == 0 ? KindOfMode(info.st_mode)
                                                                 : kWalkTypeOther;
        }
        default:
            return kWalkTypeOther;
    }
}

void Pace(WalkDirContext* context)
{
    if (context == nullptr) {
        return;
    }
    ++context->m_nVisited;
    if (context->m_nVisited % kPacingPeriod == kPacingPhase) {
        zyn::CSleepUtil::SleepForLoop();
    }
}

bool Report(WalkDirCallback callback, const std::string& dir, const std::string& name,
            WalkDirContext* context, WalkType kind, int dirFd)
{
    if (context != nullptr) {
        context->m_nDirFd = dirFd;
    }
    return callback(dir, name, context, kind);
}

// False when the callback stops the walk or the directory cannot be read to its end.
bool WalkEntries(DirListing& listing, const std::string& dir, WalkDirCallback callback,
                 WalkDirContext* context, WalkType types)
{
    bool ok = true;
    while (const dirent64* entry = listing.Next(ok)) {
        if (entry->d_name[0] == kHiddenPrefix) {
            continue;
        }
        Pace(context);
        const WalkType kind = Classify(listing.Fd(), *entry);
        if ((types & kind) != 0 &&
            !Report(callback, dir, entry->d_name, context, kind, listing.Fd())) {
            return false;
        }
    }
    return ok;
}

}  // namespace

WalkDirContext::WalkDirContext() : m_nVisited(0), m_nDirFd(kNoDirFd) {}

WalkDirContext::~WalkDirContext() = default;

bool WalkDir(const std::string& dir, WalkDirCallback callback, WalkDirContext* context,
             WalkType types)
{
    if (callback == nullptr) {
        return false;
    }
    DirListing listing(dir);
    if (listing.Fd() < 0) {
        return false;
    }
    // A nested walk hands its caller's callback the caller's directory back.
    const int outerDirFd = context != nullptr ? context->m_nDirFd : kNoDirFd;
    const bool walked = WalkEntries(listing, dir, callback, context, types);
    if (context != nullptr) {
        context->m_nDirFd = outerDirFd;
    }
    return walked;
}
