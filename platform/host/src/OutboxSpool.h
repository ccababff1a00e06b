#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "SpoolRecord.h"
#include "UniqueFd.h"

namespace zyn {
namespace detail {

// The file behind the console outbox: messages in the order they were kept, each with a sequence
// number of its own, removed only once the console acknowledged it (or it was dropped). What a
// process leaves in it, the next one finds, under the same origin and numbers, so a console
// knows a message it already holds; a record a crash cut short is cut off, never read. Not
// thread-safe: the outbox guards it.
class COutboxSpool {
public:
    // `name` in `dir`, created with mode 0600 and never opened through a link, locked against a
    // second process; a spool of the first format is carried over into this one. Null, with the
    // reason, when it cannot be had (a spool of a newer format is left as it is).
    static std::unique_ptr<COutboxSpool> OpenFile(const std::string& dir, const std::string& name,
                                                  std::string& why);
    // An anonymous file: the same order and bounds, nothing left for a later process.
    static std::unique_ptr<COutboxSpool> OpenMemory(std::string& why);

    ~COutboxSpool() = default;
    COutboxSpool(const COutboxSpool&) = delete;
    COutboxSpool& operator=(const COutboxSpool&) = delete;

    const std::string& Where() const { return m_strWhere; }
    // Who the messages are from, as hex text: random, made with the file and kept with it.
    const std::string& Origin() const { return m_strOrigin; }
    std::size_t Count() const { return m_records.size(); }
    // What the kept records take in the file, their heads included.
    uint64_t Bytes() const { return m_nLiveBytes; }
    uint64_t Dropped() const { return m_header.dropped; }
    // What a record of this payload takes.
    static uint64_t RecordBytes(const std::string& payload);

    // With `sync` the record is on the disk when this returns true. False, and the file as it
    // was, when it cannot be written. The record gets the next sequence number.
    bool Append(const std::string& payload, bool sync);
    // The oldest record numbered above `after`; false when there is none or it cannot be read.
    bool Next(uint64_t after, std::string& payload, uint64_t& seq) const;
    // The highest number handed out; 0 before the first.
    uint64_t LastSeq() const { return m_nNextSeq - 1; }
    // Removes the oldest record, adding `dropped` to the dropped count in the same write.
    void PopFront(uint64_t dropped);
    // Removes every record numbered up to `seq`.
    void PopThrough(uint64_t seq);
    void SetDropped(uint64_t dropped);
    void Sync();

private:
    struct Record {
        uint64_t offset;
        uint64_t bytes;
        uint64_t seq;
    };

    COutboxSpool(int dirFd, int fileFd, std::string name, std::string where);

    bool Recover(std::string& why);
    // The header as the file has it; false for a format this code does not know.
    bool ReadHeader(uint64_t size, std::string& why);
    void ReadRecords(uint64_t size);
    // One record at `offset`; false when it fails its checks or runs past the end.
    bool ReadRecord(uint64_t offset, uint64_t fileEnd);
    bool ReadPayload(const Record& record, std::string& payload) const;
    // Records of the first format get their numbers and are written again in this one.
    bool CarryOver(std::string& why);
    void SetOrigin(const SpoolOrigin& origin);
    // Before `m_nNextSeq` is handed out, the header's bound moves past it, synced.
    bool ReserveSeq();
    void WriteHeader();
    // After records were removed: the header moved on, or the file emptied.
    void Settle();
    void Restart();
    void CompactIfWorth();
    bool Compact();
    int NewFile();
    void RemoveNewFile();
    bool Publish();

    CUniqueFd m_dir;  // invalid for an anonymous spool
    CUniqueFd m_file;
    const std::string m_strName;
    const std::string m_strWhere;
    SpoolHeader m_header;
    std::string m_strOrigin;
    // The format of the records in the file; only a first-format file read at the start differs.
    uint32_t m_nFileVersion = kSpoolVersion;
    uint64_t m_nEnd = kSpoolHeaderBytes;
    uint64_t m_nLiveBytes = 0;
    // The number the next record gets; below the header's bound, once reserved.
    uint64_t m_nNextSeq = 1;
    std::deque<Record> m_records;
};

}  // namespace detail
}  // namespace zyn
