#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstring>

namespace zyn {
namespace detail {

// Lists a directory opened by the caller (with O_CLOEXEC); owns the descriptor from then on.
class CDirStream {
public:
    explicit CDirStream(int fd) : m_pDir(fd < 0 ? nullptr : fdopendir(fd))
    {
        if (m_pDir == nullptr && fd >= 0) {
            close(fd);
        }
    }
    ~CDirStream()
    {
        if (m_pDir != nullptr) {
            closedir(m_pDir);
        }
    }
    CDirStream(const CDirStream&) = delete;
    CDirStream& operator=(const CDirStream&) = delete;

    bool Valid() const { return m_pDir != nullptr; }
    // The next entry name other than "." and "..", nullptr at the end.
    const char* Next()
    {
        while (const dirent* entry = Valid() ? readdir(m_pDir) : nullptr) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                return entry->d_name;
            }
        }
        return nullptr;
    }

private:
    DIR* m_pDir;
};

}  // namespace detail
}  // namespace zyn
