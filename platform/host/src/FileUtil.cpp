/*
 * Reads, writes, copies and inspects files by path. The readers open through OpenRegularFileAt,
 * which accepts regular files only, and all but ReadFileAtOnce pass their data through ReadChunks,
 * which hands pieces of at most 64 KiB to a consumer. Reaching the size limit counts as success,
 * and the rest of the file is left unread.
 */
#include "FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "FdIo.h"
#include "UniqueFd.h"

namespace zyn {
namespace {

using detail::CUniqueFd;
using detail::ReadFully;
using detail::ReadOnce;
using detail::WriteFully;

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kExecBits = S_IXUSR | S_IXGRP | S_IXOTH;
constexpr mode_t kPermissionBits = 07777;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr char kLineFeed = '\n';

// Hands over up to `limit` bytes; a zero st_size (proc and sys files) says nothing about the
// content. Each piece is filled unless the file ends, as proc files give a page per read.
bool ReadChunks(int fd, std::size_t limit, const CFileUtil::ChunkConsumer& consume)
{
    char buffer[kChunkSize];
    std::size_t total = 0;
    while (total < limit) {
        // The last piece shrinks to fit the limit: with 100 KiB allowed, the pieces are 65536 and
        // then 36864 bytes.
        const std::size_t wanted = std::min(sizeof(buffer), limit - total);
        const ssize_t got = ReadFully(fd, buffer, wanted);
        if (got < 0) {
            return false;
        }
        const auto size = static_cast<std::size_t>(got);
        // The order matters: the consumer is not called with an empty piece, but does get a short
        // last one. A consumer that stops early also ends in true, so one that can fail has to
        // record that itself, as CopyContent does.
        if (size == 0 || !consume(buffer, size) || size < wanted) {
            return true;  // end of file, or the consumer has what it needs
        }
        total += size;
    }
    return true;
}

// A FIFO or device placed where a file was expected would block the reader for ever: the open
// does not wait for a writer, and only a regular file is read.
int OpenRegularFileAt(int dirFd, const std::string& path, struct stat& info)
{
    CUniqueFd fd(openat(dirFd, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // The type is taken from the open descriptor, not the path, so the file checked is the one
    // that will be read even if the path is replaced meanwhile.
    if (!fd.Valid() || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return fd.Release();
}

int OpenRegularFile(const std::string& path, struct stat& info)
{
    return OpenRegularFileAt(AT_FDCWD, path, info);
}

bool CopyContent(int from, int to)
{
    bool written = true;
    const bool read =
        ReadChunks(from, SIZE_MAX, [to, &written](const char* data, std::size_t size) {
            written = WriteFully(to, data, size);
            return written;
        });
    return read && written;
}

}  // namespace

bool CFileUtil::IsFile(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool CFileUtil::RemoveFile(const std::string& path)
{
    // Removes a symbolic link itself, not its target; a file that is already gone gives false.
    return unlink(path.c_str()) == 0;
}

bool CFileUtil::ReadFullFile(const std::string& path, std::string& content, std::size_t maxSize)
{
    content.clear();
    struct stat info {};
    CUniqueFd fd(OpenRegularFile(path, info));
    if (!fd.Valid()) {
        return false;
    }
    const bool read = ReadChunks(fd.Get(), maxSize, [&content](const char* data, std::size_t size) {
        content.append(data, size);
        return true;
    });
    if (!read) {
        // Drops the pieces appended before the error, so a failed read leaves no partial text.
        content.clear();
    }
    return read;
}

bool CFileUtil::ReadFileByChunk(const std::string& path, std::size_t maxSize,
                                const ChunkConsumer& consume)
{
    struct stat info {};
    const CUniqueFd fd(OpenRegularFile(path, info));
    return fd.Valid() && ReadChunks(fd.Get(), maxSize, consume);
}

// Takes each piece with a single read instead of filling it, and a short read ends the loop, so
// content under 64 KiB comes from one read call. Exactly 65536 bytes cause a second read, which
// returns 0 at the end. A relative path is resolved against dirFd.
bool CFileUtil::ReadFileAtOnce(int dirFd, const std::string& path, std::string& content,
                               std::size_t maxSize)
{
    content.clear();
    struct stat info {};
    const CUniqueFd fd(OpenRegularFileAt(dirFd, path, info));
    if (!fd.Valid()) {
        return false;
    }
    char buffer[kChunkSize];
    while (content.size() < maxSize) {
        const std::size_t wanted = std::min(sizeof(buffer), maxSize - content.size());
        const ssize_t got = ReadOnce(fd.Get(), buffer, wanted);
        if (got < 0) {
            content.clear();
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < wanted) {
            break;
        }
    }
    return true;
}

bool CFileUtil::ReadFileLineToList(const std::string& path, std::vector<std::string>& lines,
                                   std::size_t maxSize)
{
    lines.clear();
    std::string content;
    if (!ReadFullFile(path, content, maxSize)) {
        return false;
    }
    // "a\n\nb\n" gives "a", "" and "b": blank lines are kept, but the final line feed adds no
    // extra entry. Carriage returns stay in the lines.
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find(kLineFeed, start);
        if (end == std::string::npos) {
            end = content.size();
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

bool CFileUtil::WriteNewFile(const std::string& path, const std::string& content, bool syncToDisk)
{
    CUniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode));
    if (!fd.Valid()) {
        return false;
    }
    // The sync runs only after a complete write and while the descriptor is still open.
    const bool written = WriteFully(fd.Get(), content.data(), content.size()) &&
                         (!syncToDisk || fsync(fd.Get()) == 0);
    // Close comes first so that it runs even after a failed write; its own result counts because
    // some file systems report write errors only then.
    return fd.Close() && written;
}

bool CFileUtil::CopyFile(const std::string& from, const std::string& to)
{
    struct stat info {};
    CUniqueFd source(OpenRegularFile(from, info));
    if (!source.Valid()) {
        return false;
    }
    const mode_t mode = info.st_mode & kPermissionBits;
    // The mode given here applies only to a newly created file; one that already exists is emptied
    // and keeps its mode until fchmod.
    CUniqueFd target(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!target.Valid()) {
        return false;
    }
    // fchmod undoes the umask: a copied program must stay as executable as its original.
    const bool copied = CopyContent(source.Get(), target.Get()) && fchmod(target.Get(), mode) == 0;
    // Closing is tried before the copy result is looked at, so an error on close also removes the
    // incomplete target.
    if (!target.Close() || !copied) {
        unlink(to.c_str());
        return false;
    }
    return true;
}

bool CFileUtil::SetExecPremission(const std::string& path)
{
    struct stat info {};
    // Adds the execute bits to those already set, so 0644 becomes 0755.
    return stat(path.c_str(), &info) == 0 &&
           chmod(path.c_str(), (info.st_mode & kPermissionBits) | kExecBits) == 0;
}

CDateTime CFileUtil::GetFileLastModifiedTime(const std::string& path)
{
    struct stat info {};
    // A failed stat gives time 0 instead of an error.
    return CDateTime(stat(path.c_str(), &info) == 0 ? info.st_mtime : 0);
}

}  // namespace zyn
