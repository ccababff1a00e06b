#include "SelfGuardUtil/WalkDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "DirUtil.h"
#include "FileUtil.h"
#include "SleepUtil.h"

namespace {

constexpr char kHiddenPrefix = '.';
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Every 64th entry examined (counts 63, 127, ...) yields to the host's loop sleep.
constexpr int32_t kPacingPeriod = 64;
constexpr int32_t kPacingPhase = 63;
constexpr WalkType kWalkTypeOther = static_cast<WalkType>(0);

struct EntryKind {
    bool (*test)(const std::string& path);
    WalkType type;
};

// Tried in order: a link to a directory counts as a directory, anything else that is not a
// regular file (sockets, fifos, devices, vanished entries) as neither.
constexpr EntryKind kEntryKinds[] = {
    {zyn::CDirUtil::IsDir, WALK_TYPE_DIR},
    {zyn::CFileUtil::IsFile, WALK_TYPE_FILE},
};

struct DirCloser {
    void operator()(DIR* stream) const { ::closedir(stream); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

DirStream OpenDirStream(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), kDirOpenFlags);
    if (fd < 0) {
        return DirStream();
    }
    DirStream stream(::fdopendir(fd));
    if (!stream) {
        ::close(fd);
    }
    return stream;
}

WalkType Classify(const std::string& path)
{
    for (const EntryKind& kind : kEntryKinds) {
        if (kind.test(path)) {
            return kind.type;
        }
    }
    return kWalkTypeOther;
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

// False when the callback stops the walk or the directory cannot be read to its end.
bool WalkEntries(DIR* stream, const std::string& dir, WalkDirCallback callback,
                 WalkDirContext* context, WalkType types)
{
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            return errno == 0;
        }
        if (entry->d_name[0] == kHiddenPrefix) {
            continue;
        }
        const std::string name(entry->d_name);
        Pace(context);
        const WalkType kind = Classify(dir + "/" + name);
        if ((types & kind) != 0 && !callback(dir, name, context, kind)) {
            return false;
        }
    }
}

}  // namespace

WalkDirContext::WalkDirContext() : m_nVisited(0) {}

WalkDirContext::~WalkDirContext() = default;

bool WalkDir(const std::string& dir, WalkDirCallback callback, WalkDirContext* context,
             WalkType types)
{
    if (callback == nullptr || !zyn::CDirUtil::IsDir(dir)) {
        return false;
    }
    const DirStream stream = OpenDirStream(dir);
    return stream && WalkEntries(stream.get(), dir, callback, context, types);
}
