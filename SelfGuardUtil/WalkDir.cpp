#include "SelfGuardUtil/WalkDir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "SleepUtil.h"

namespace {

constexpr char kHiddenPrefix = '.';
// Every 64th entry examined (counts 63, 127, ...) yields to the host's loop sleep.
constexpr int32_t kPacingPeriod = 64;
constexpr int32_t kPacingPhase = 63;
constexpr WalkType kWalkTypeOther = static_cast<WalkType>(0);
constexpr int kNoDirFd = -1;

struct DirCloser {
    void operator()(DIR* stream) const { ::closedir(stream); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// opendir opens with O_DIRECTORY and O_CLOEXEC: what is not a directory fails here, without a
// stat of its own.
DirStream OpenDirStream(const std::string& dir)
{
    return DirStream(::opendir(dir.c_str()));
}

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
WalkType Classify(int dirFd, const dirent& entry)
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
bool WalkEntries(DIR* stream, const std::string& dir, WalkDirCallback callback,
                 WalkDirContext* context, WalkType types)
{
    const int dirFd = ::dirfd(stream);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            return errno == 0;
        }
        if (entry->d_name[0] == kHiddenPrefix) {
            continue;
        }
        Pace(context);
        const WalkType kind = Classify(dirFd, *entry);
        if ((types & kind) != 0 && !Report(callback, dir, entry->d_name, context, kind, dirFd)) {
            return false;
        }
    }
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
    const DirStream stream = OpenDirStream(dir);
    if (!stream) {
        return false;
    }
    // A nested walk hands its caller's callback the caller's directory back.
    const int outerDirFd = context != nullptr ? context->m_nDirFd : kNoDirFd;
    const bool walked = WalkEntries(stream.get(), dir, callback, context, types);
    if (context != nullptr) {
        context->m_nDirFd = outerDirFd;
    }
    return walked;
}
