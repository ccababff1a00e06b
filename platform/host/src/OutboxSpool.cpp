#include "OutboxSpool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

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
// Numbers reserved by one synced header write.
constexpr uint64_t kSeqReservation = 1024;
constexpr char kHexDigits[] = "0123456789abcdef";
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

// Random, so no two agents' spools speak for the same origin; should the kernel give no random
// bytes, the clock and the process stand in.
SpoolOrigin NewOrigin()
{
    SpoolOrigin origin{};
    ssize_t got = -1;
    do {
        got = getrandom(origin.data(), origin.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(origin.size())) {
        return origin;
    }
    SG_LOG(ZYN_LOG_ERROR, "no random bytes for the outbox origin, error is %d", errno);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t parts[] = {static_cast<uint64_t>(now.tv_sec) ^ static_cast<uint64_t>(getpid()),
                              static_cast<uint64_t>(now.tv_nsec)};
    std::memcpy(origin.data(), parts, origin.size());
    return origin;
}

bool IsUnset(const SpoolOrigin& origin)
{
    return std::all_of(origin.begin(), origin.end(), [](unsigned char byte) { return byte == 0; });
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
    if (!spool->Recover(why)) {
        return nullptr;
    }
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
    spool->SetOrigin(NewOrigin());
    spool->Restart();
    return spool;
}

uint64_t COutboxSpool::RecordBytes(const std::string& payload)
{
    return kSpoolRecordHeadBytes + payload.size();
}

bool COutboxSpool::Recover(std::string& why)
{
    struct stat info {};
    const uint64_t size = fstat(m_file.Get(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    if (!ReadHeader(size, why)) {
        return false;
    }
    ReadRecords(size);
    if (m_nFileVersion != kSpoolVersion) {
        return CarryOver(why);
    }
    if (!m_records.empty()) {
        SG_LOG(ZYN_LOG_INFO, "outbox spool %s: %zu messages of an earlier run to deliver",
               m_strWhere.c_str(), m_records.size());
    }
    WriteHeader();
    return true;
}

bool COutboxSpool::ReadHeader(uint64_t size, std::string& why)
{
    std::string bytes(static_cast<std::size_t>(std::min<uint64_t>(size, kSpoolHeaderBytes)), '\0');
    SpoolHeader header;
    const SpoolHeaderReading reading = ReadAt(m_file.Get(), bytes, 0)
                                           ? DecodeSpoolHeader(bytes.data(), bytes.size(), header)
                                           : SpoolHeaderReading::UNREADABLE;
    switch (reading) {
        case SpoolHeaderReading::NEWER:
            // Its records are another version's to deliver; they stay as they are.
            why = "the spool was written in a newer format";
            return false;
        case SpoolHeaderReading::UNREADABLE:
            // Not even a header reached a short file: nothing in it was ever kept.
            if (size >= kSpoolHeaderBytes) {
                SG_LOG(ZYN_LOG_ERROR,
                       "outbox spool %s: header unreadable, its records are read from the "
                       "start",
                       m_strWhere.c_str());
            }
            header = SpoolHeader{};
            break;
        case SpoolHeaderReading::CURRENT:
        case SpoolHeaderReading::FIRST:
        default:
            break;
    }
    m_nFileVersion = header.version;
    m_header = header;
    m_nNextSeq = header.nextSeq;
    SetOrigin(IsUnset(header.origin) ? NewOrigin() : header.origin);
    return true;
}

void COutboxSpool::ReadRecords(uint64_t size)
{
    const uint64_t first = SpoolFirstRecordOffset(m_nFileVersion);
    // A head past the end is a file emptied after its header said where to go on.
    uint64_t offset = std::min(std::max<uint64_t>(m_header.head, first), size);
    m_header.head = offset;
    while (offset < size && ReadRecord(offset, size)) {
        offset += m_records.back().bytes;
    }
    m_nEnd = std::max(offset, first);
    if (offset < size) {
        SG_LOG(ZYN_LOG_ERROR, "outbox spool %s: a torn record at offset %llu cut off (%llu bytes)",
               m_strWhere.c_str(), static_cast<unsigned long long>(offset),
               static_cast<unsigned long long>(size - offset));
        if (ftruncate(m_file.Get(), static_cast<off_t>(m_nEnd)) != 0) {
            SG_LOG(ZYN_LOG_ERROR, "outbox spool %s not cut, error is %d", m_strWhere.c_str(),
                   errno);
        }
    }
    if (m_nFileVersion != kSpoolVersion && m_records.empty()) {
        // A first-format file with nothing to carry over starts again in this format.
        m_nFileVersion = kSpoolVersion;
        Restart();
    }
}

bool COutboxSpool::ReadRecord(uint64_t offset, uint64_t fileEnd)
{
    const std::size_t headBytes = SpoolRecordHeadBytes(m_nFileVersion);
    if (fileEnd - offset < headBytes) {
        return false;
    }
    std::string bytes(headBytes, '\0');
    SpoolRecordHead head;
    if (!ReadAt(m_file.Get(), bytes, offset) ||
        !DecodeSpoolRecordHead(bytes.data(), m_nFileVersion, kMaxPayload, head) ||
        fileEnd - offset - headBytes < head.length) {
        return false;
    }
    std::string payload(head.length, '\0');
    if (!ReadAt(m_file.Get(), payload, offset + headBytes) ||
        !SpoolPayloadMatches(m_nFileVersion, head, payload)) {
        return false;
    }
    // Numbers only grow; a first-format record gets its number when it is carried over.
    if (m_nFileVersion == kSpoolVersion) {
        if (head.seq == 0 || (!m_records.empty() && head.seq <= m_records.back().seq)) {
            return false;
        }
        m_nNextSeq = std::max(m_nNextSeq, head.seq + 1);
    }
    const uint64_t bytesTaken = headBytes + head.length;
    m_records.push_back(Record{offset, bytesTaken, head.seq});
    m_nLiveBytes += bytesTaken;
    return true;
}

bool COutboxSpool::CarryOver(std::string& why)
{
    for (Record& record : m_records) {
        record.seq = m_nNextSeq++;
    }
    // The compacted file, synced, carries the bound past them.
    m_header.nextSeq = std::max(m_header.nextSeq, m_nNextSeq);
    if (!Compact()) {
        why = ErrorText("the spool of the first format could not be carried over");
        return false;
    }
    SG_LOG(ZYN_LOG_INFO, "outbox spool %s: carried over from the first format, %zu messages",
           m_strWhere.c_str(), m_records.size());
    return true;
}

void COutboxSpool::SetOrigin(const SpoolOrigin& origin)
{
    m_header.origin = origin;
    m_strOrigin.clear();
    for (const unsigned char byte : origin) {
        m_strOrigin += kHexDigits[byte >> 4];
        m_strOrigin += kHexDigits[byte & 0x0FU];
    }
}

bool COutboxSpool::Append(const std::string& payload, bool sync)
{
    if (!ReserveSeq()) {
        return false;
    }
    const std::string bytes = EncodeSpoolRecord(m_nNextSeq, payload);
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
    m_records.push_back(Record{m_nEnd, bytes.size(), m_nNextSeq++});
    m_nEnd += bytes.size();
    m_nLiveBytes += bytes.size();
    return true;
}

bool COutboxSpool::Next(uint64_t after, std::string& payload, uint64_t& seq) const
{
    const auto next =
        std::upper_bound(m_records.begin(), m_records.end(), after,
                         [](uint64_t number, const Record& record) { return number < record.seq; });
    if (next == m_records.end()) {
        return false;
    }
    seq = next->seq;
    return ReadPayload(*next, payload);
}

bool COutboxSpool::ReadPayload(const Record& record, std::string& payload) const
{
    const std::size_t headBytes = SpoolRecordHeadBytes(m_nFileVersion);
    payload.assign(record.bytes - headBytes, '\0');
    return ReadAt(m_file.Get(), payload, record.offset + headBytes);
}

void COutboxSpool::PopFront(uint64_t dropped)
{
    if (m_records.empty()) {
        return;
    }
    m_nLiveBytes -= m_records.front().bytes;
    m_records.pop_front();
    m_header.dropped += dropped;
    Settle();
}

void COutboxSpool::PopThrough(uint64_t seq)
{
    if (m_records.empty() || m_records.front().seq > seq) {
        return;
    }
    while (!m_records.empty() && m_records.front().seq <= seq) {
        m_nLiveBytes -= m_records.front().bytes;
        m_records.pop_front();
    }
    Settle();
}

void COutboxSpool::Settle()
{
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

// A record written while a console is connected is not synced, and a power cut may take it
// after the console recorded it; a number the console holds must still never come again, or
// it would pass over what comes under it. One sync per block of numbers keeps the bound ahead.
bool COutboxSpool::ReserveSeq()
{
    if (m_nNextSeq < m_header.nextSeq) {
        return true;
    }
    const uint64_t bound = m_header.nextSeq;
    m_header.nextSeq = m_nNextSeq + kSeqReservation;
    if (WriteAt(m_file.Get(), EncodeSpoolHeader(m_header), 0) && fdatasync(m_file.Get()) == 0) {
        return true;
    }
    const int error = errno;
    m_header.nextSeq = bound;
    errno = error;
    return false;
}

void COutboxSpool::WriteHeader()
{
    if (!WriteAt(m_file.Get(), EncodeSpoolHeader(m_header), 0)) {
        SG_LOG(ZYN_LOG_ERROR, "outbox spool %s: header not written, error is %d",
               m_strWhere.c_str(), errno);
    }
}

// Nothing is kept: the file shrinks to its header. The header says first that nothing is left,
// so a crash at any step reads as empty; its bound of the numbers stays.
void COutboxSpool::Restart()
{
    m_header.head = m_nEnd;
    WriteHeader();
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

// The kept records go to a new file of this format that replaces the old one whole, so a crash
// leaves one or the other.
bool COutboxSpool::Compact()
{
    CUniqueFd next(NewFile());
    if (!next.Valid()) {
        return false;
    }
    SpoolHeader header = m_header;
    header.head = kSpoolHeaderBytes;
    bool copied = WriteAt(next.Get(), EncodeSpoolHeader(header), 0);
    std::deque<Record> moved;
    uint64_t end = kSpoolHeaderBytes;
    std::string payload;
    for (auto record = m_records.begin(); copied && record != m_records.end(); ++record) {
        copied = ReadPayload(*record, payload) &&
                 WriteAt(next.Get(), EncodeSpoolRecord(record->seq, payload), end);
        moved.push_back(Record{end, kSpoolRecordHeadBytes + payload.size(), record->seq});
        end += moved.back().bytes;
    }
    std::string why;
    if (!copied || fdatasync(next.Get()) != 0 || !Lock(next.Get(), why) || !Publish()) {
        RemoveNewFile();
        return false;
    }
    m_records.swap(moved);
    m_nEnd = end;
    m_nLiveBytes = end - kSpoolHeaderBytes;
    m_nFileVersion = kSpoolVersion;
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
