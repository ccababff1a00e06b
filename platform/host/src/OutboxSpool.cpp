#include "OutboxSpool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ConsoleWire.h"
#include "HostLog.h"

namespace zyn {
namespace detail {

namespace {

constexpr char kLogSource[] = "OutboxSpool";
constexpr mode_t kSpoolMode = 0600;
constexpr mode_t kOthersBits = 0077;
constexpr int kOpenFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
constexpr int kNewFileFlags = kOpenFlags | O_EXCL;
constexpr char kNewSuffix[] = ".new";
constexpr char kMemoryName[] = "outbox";
constexpr char kMemoryWhere[] = "(memory)";
// A delivered prefix is copied away only once it outweighs what is still kept, and not for
// less than this: a console that keeps up empties the file instead.
constexpr uint64_t kCompactMinBytes = 1U << 20;
constexpr std::size_t kCopyChunk = 64 * 1024;
// A console line with its line feed.
constexpr std::size_t kMaxPayload = kConsoleMaxLineBytes + 1;

std::string ErrorText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool WriteAt(int fd, const std::string& bytes, uint64_t offset)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written =
            pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

bool ReadAt(int fd, std::string& bytes, uint64_t offset)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got =
            pread(fd, &bytes[done], bytes.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Only a regular file of this user, closed to everyone else, may hold what the agent reports.
bool CheckSpoolFile(int fd, std::string& why)
{
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        why = ErrorText("cannot stat the spool");
        return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        why = "the spool is not a regular file of this user";
        return false;
    }
    if ((info.st_mode & kOthersBits) != 0 && fchmod(fd, kSpoolMode) != 0) {
        why = ErrorText("cannot close the spool to others");
        return false;
    }
    return true;
}

bool Lock(int fd, std::string& why)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    why = errno == EWOULDBLOCK ? "the spool is in use by another process"
                               : ErrorText("cannot lock the spool");
    return false;
}

}  // namespace

COutboxSpool::COutboxSpool(int dirFd, int fileFd, std::string name, std::string where)
    : m_dir(dirFd), m_file(fileFd), m_strName(std::move(name)), m_strWhere(std::move(where))
{
}

std::unique_ptr<COutboxSpool> COutboxSpool::OpenFile(const std::string& dir,
                                                     const std::string& name, std::string& why)
{
    CUniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd.Valid()) {
        why = ErrorText("cannot open " + dir);
        return nullptr;
    }
    CUniqueFd fileFd(openat(dirFd.Get(), name.c_str(), kOpenFlags, kSpoolMode));
    if (!fileFd.Valid()) {
        why = ErrorText("cannot open the spool");
        return nullptr;
    }
    if (!CheckSpoolFile(fileFd.Get(), why) || !Lock(fileFd.Get(), why)) {
        return nullptr;
    }
    std::unique_ptr<COutboxSpool> spool(
        new COutboxSpool(dirFd.Release(), fileFd.Release(), name, dir + "/" + name));
    spool->Recover();
    return spool;
}

std::unique_ptr<COutboxSpool> COutboxSpool::OpenMemory(std::string& why)
{
    const int fd = memfd_create(kMemoryName, MFD_CLOEXEC);
    if (fd < 0) {
        why = ErrorText("no memory file for the outbox");
        return nullptr;
    }
    std::unique_ptr<COutboxSpool> spool(new COutboxSpool(-1, fd, kMemoryName, kMemoryWhere));
    spool->Restart();
    return spool;
}

uint64_t COutboxSpool::RecordBytes(const std::string& payload)
{
    return kSpoolRecordHeadBytes + payload.size();
}

void COutboxSpool::Recover()
{
    struct stat info {};
    const uint64_t size = fstat(m_file.Get(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    std::string header(kSpoolHeaderBytes, '\0');
    if (size < kSpoolHeaderBytes) {
        // Not even a header reached the file: nothing in it was ever kept.
        Restart();
        return;
    }
    if (!ReadAt(m_file.Get(), header, 0) ||
        !DecodeSpoolHeader(header.data(), header.size(), m_header)) {
        SG_LOG(ZYN_LOG_ERROR,
               "outbox spool %s: header unreadable, its records are read from the "
               "start",
               m_strWhere.c_str());
        m_header = SpoolHeader{kSpoolHeaderBytes, 0};
    }
    // A head past the end is a file emptied after its header said where to go on.
    uint64_t offset = m_header.head < kSpoolHeaderBytes ? kSpoolHeaderBytes : m_header.head;
    offset = offset > size ? size : offset;
    m_header.head = offset;
    while (offset < size && ReadRecord(offset, size)) {
        offset += m_records.back().bytes;
    }
    m_nEnd = offset < kSpoolHeaderBytes ? kSpoolHeaderBytes : offset;
    if (offset < size) {
        SG_LOG(ZYN_LOG_ERROR, "outbox spool %s: a torn record at offset %llu cut off (%llu bytes)",
               m_strWhere.c_str(), static_cast<unsigned long long>(offset),
               static_cast<unsigned long long>(size - offset));
        if (ftruncate(m_file.Get(), static_cast<off_t>(m_nEnd)) != 0) {
            SG_LOG(ZYN_LOG_ERROR, "outbox spool %s not cut, error is %d", m_strWhere.c_str(),
                   errno);
        }
    }
    if (!m_records.empty()) {
        SG_LOG(ZYN_LOG_INFO, "outbox spool %s: %zu messages of an earlier run to deliver",
               m_strWhere.c_str(), m_records.size());
    }
    WriteHeader();
}

bool COutboxSpool::ReadRecord(uint64_t offset, uint64_t fileEnd)
{
    if (fileEnd - offset < kSpoolRecordHeadBytes) {
        return false;
    }
    std::string head(kSpoolRecordHeadBytes, '\0');
    uint32_t length = 0;
    uint32_t crc = 0;
    if (!ReadAt(m_file.Get(), head, offset) ||
        !DecodeSpoolRecordHead(head.data(), kMaxPayload, length, crc) ||
        fileEnd - offset - kSpoolRecordHeadBytes < length) {
        return false;
    }
    std::string payload(length, '\0');
    if (!ReadAt(m_file.Get(), payload, offset + kSpoolRecordHeadBytes) ||
        !SpoolPayloadMatches(length, crc, payload)) {
        return false;
    }
    const uint64_t bytes = kSpoolRecordHeadBytes + length;
    m_records.push_back(Record{offset, bytes, m_nNextId++});
    m_nLiveBytes += bytes;
    return true;
}

bool COutboxSpool::Append(const std::string& payload, bool sync)
{
    const std::string bytes = EncodeSpoolRecord(payload);
    if (!WriteAt(m_file.Get(), bytes, m_nEnd) || (sync && fdatasync(m_file.Get()) != 0)) {
        const int error = errno;
        // A part that reached the file would read as a torn record after a crash anyway.
        if (ftruncate(m_file.Get(), static_cast<off_t>(m_nEnd)) != 0) {
            SG_LOG(ZYN_LOG_ERROR, "outbox spool %s not cut back, error is %d", m_strWhere.c_str(),
                   errno);
        }
        errno = error;
        return false;
    }
    m_records.push_back(Record{m_nEnd, bytes.size(), m_nNextId++});
    m_nEnd += bytes.size();
    m_nLiveBytes += bytes.size();
    return true;
}

bool COutboxSpool::Front(std::string& payload, uint64_t& id) const
{
    if (m_records.empty()) {
        return false;
    }
    const Record& front = m_records.front();
    payload.assign(front.bytes - kSpoolRecordHeadBytes, '\0');
    id = front.id;
    return ReadAt(m_file.Get(), payload, front.offset + kSpoolRecordHeadBytes);
}

uint64_t COutboxSpool::FrontId() const
{
    return m_records.empty() ? 0 : m_records.front().id;
}

void COutboxSpool::PopFront(uint64_t dropped)
{
    if (m_records.empty()) {
        return;
    }
    m_nLiveBytes -= m_records.front().bytes;
    m_records.pop_front();
    m_header.dropped += dropped;
    if (m_records.empty()) {
        Restart();
        return;
    }
    m_header.head = m_records.front().offset;
    WriteHeader();
    CompactIfWorth();
}

void COutboxSpool::SetDropped(uint64_t dropped)
{
    m_header.dropped = dropped;
    WriteHeader();
}

void COutboxSpool::Sync()
{
    if (fdatasync(m_file.Get()) != 0) {
        SG_LOG(ZYN_LOG_ERROR, "outbox spool %s not synced, error is %d", m_strWhere.c_str(), errno);
    }
}

void COutboxSpool::WriteHeader()
{
    if (!WriteAt(m_file.Get(), EncodeSpoolHeader(m_header), 0)) {
        SG_LOG(ZYN_LOG_ERROR, "outbox spool %s: header not written, error is %d",
               m_strWhere.c_str(), errno);
    }
}

// Nothing is kept: the file shrinks to its header. A crash between the two steps leaves a head
// past the end, which reads as empty.
void COutboxSpool::Restart()
{
    if (ftruncate(m_file.Get(), static_cast<off_t>(kSpoolHeaderBytes)) != 0) {
        SG_LOG(ZYN_LOG_ERROR, "outbox spool %s not emptied, error is %d", m_strWhere.c_str(),
               errno);
    }
    m_nEnd = kSpoolHeaderBytes;
    m_header.head = kSpoolHeaderBytes;
    WriteHeader();
}

void COutboxSpool::CompactIfWorth()
{
    const uint64_t delivered = m_header.head - kSpoolHeaderBytes;
    if (delivered >= kCompactMinBytes && delivered > m_nLiveBytes && !Compact()) {
        SG_LOG(ZYN_LOG_ERROR, "outbox spool %s not compacted, error is %d", m_strWhere.c_str(),
               errno);
    }
}

// The kept records go to a new file that replaces the old one whole, so a crash leaves one or
// the other.
bool COutboxSpool::Compact()
{
    CUniqueFd next(NewFile());
    if (!next.Valid()) {
        return false;
    }
    SpoolHeader header{kSpoolHeaderBytes, m_header.dropped};
    bool copied = WriteAt(next.Get(), EncodeSpoolHeader(header), 0);
    std::string chunk;
    for (uint64_t offset = m_header.head; copied && offset < m_nEnd; offset += chunk.size()) {
        chunk.assign(static_cast<std::size_t>(std::min<uint64_t>(kCopyChunk, m_nEnd - offset)),
                     '\0');
        copied = ReadAt(m_file.Get(), chunk, offset) &&
                 WriteAt(next.Get(), chunk, offset - m_header.head + kSpoolHeaderBytes);
    }
    std::string why;
    if (!copied || fdatasync(next.Get()) != 0 || !Lock(next.Get(), why) || !Publish()) {
        RemoveNewFile();
        return false;
    }
    const uint64_t shift = m_header.head - kSpoolHeaderBytes;
    for (Record& record : m_records) {
        record.offset -= shift;
    }
    m_nEnd -= shift;
    m_header = header;
    m_file.Reset(next.Release());
    return true;
}

int COutboxSpool::NewFile()
{
    if (!m_dir.Valid()) {
        return memfd_create(kMemoryName, MFD_CLOEXEC);
    }
    // What a crash during an earlier compaction left is of no use.
    RemoveNewFile();
    return openat(m_dir.Get(), (m_strName + kNewSuffix).c_str(), kNewFileFlags, kSpoolMode);
}

void COutboxSpool::RemoveNewFile()
{
    if (m_dir.Valid()) {
        static_cast<void>(unlinkat(m_dir.Get(), (m_strName + kNewSuffix).c_str(), 0));
    }
}

bool COutboxSpool::Publish()
{
    if (!m_dir.Valid()) {
        return true;
    }
    const std::string name = m_strName + kNewSuffix;
    return renameat(m_dir.Get(), name.c_str(), m_dir.Get(), m_strName.c_str()) == 0 &&
           fsync(m_dir.Get()) == 0;
}

}  // namespace detail
}  // namespace zyn
