/*
 * Copies a driver file into an anonymous memory file, seals it and offers it by path for hashing
 * and loading. Read has to succeed first: Path and Digest give empty text while no copy is held.
 */
#include "worker/DriverImage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "SelfGuardUtil/DescriptorIo.h"
#include "SelfGuardUtil/FileReadLimit.h"
#include "worker/FileDigest.h"

namespace {

constexpr char kSealedImageName[] = "Quorvane.ko";
constexpr char kOwnDescriptorDir[] = "/proc/self/fd/";
// No open blocks on a fifo planted in the image's place.
constexpr int kImageOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

bool IsRegularFile(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        // The fstat succeeded and set no error, so the caller's errno comes from here.
        errno = EINVAL;
        return false;
    }
    return true;
}

}  // namespace

bool CDriverImage::Read(int dir, const std::string& name)
{
    // Dropped first, so a failed read cannot leave the previous image in use.
    m_fd.Reset();
    const CUniqueFd file(::openat(dir, name.c_str(), kImageOpenFlags));
    if (!file.Valid() || !IsRegularFile(file.Get())) {
        return false;
    }
    CUniqueFd sealed(::memfd_create(kSealedImageName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The seals come after the copy, as F_SEAL_WRITE would refuse its writes.
    if (!sealed.Valid() || !CopyBounded(file.Get(), sealed.Get(), kMaxWholeFileSize) ||
        ::fcntl(sealed.Get(), F_ADD_SEALS, kSeals) != 0) {
        return false;
    }
    m_fd = std::move(sealed);
    return true;
}

std::string CDriverImage::Path() const
{
    // Descriptor 7 gives /proc/self/fd/7, which means this copy only within this process.
    return m_fd.Valid() ? kOwnDescriptorDir + std::to_string(m_fd.Get()) : std::string();
}

std::string CDriverImage::Digest() const
{
    return m_fd.Valid() ? GetFileDigestText(Path()) : std::string();
}
