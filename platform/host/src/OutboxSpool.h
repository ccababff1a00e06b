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

// The file behind the console outbox: messages in the order they were kept, each removed only
// when the outbox says it went out (or was dropped). What a process leaves in it, the next one
// finds; a record a crash cut short is cut off, never read. Not thread-safe: the outbox guards it.
class COutboxSpool {
public:
    // `name` in `dir`, created with mode 0600 and never opened through a link, locked against a
    // second process. Null, with the reason, when it cannot be had.
    static std::unique_ptr<COutboxSpool> OpenFile(const std::string& dir, const std::string& name,
                                                  std::string& why);
    // An anonymous file: the same order and bounds, nothing left for a later process.
    static std::unique_ptr<COutboxSpool> OpenMemory(std::string& why);

    ~COutboxSpool() = default;
    COutboxSpool(const COutboxSpool&) = delete;
    COutboxSpool& operator=(const COutboxSpool&) = delete;

    const std::string& Where() const { return m_strWhere; }
    std::size_t Count() const { return m_records.size(); }
    // What the kept records take in the file, their heads included.
    uint64_t Bytes() const { return m_nLiveBytes; }
    uint64_t Dropped() const { return m_header.dropped; }
    // What a record of this payload takes.
    static uint64_t RecordBytes(const std::string& payload);

    // With `sync` the record is on the disk when this returns true. False, and the file as it
    // was, when it cannot be written.
    bool Append(const std::string& payload, bool sync);
    // The oldest record and its id; false when there is none or it cannot be read.
    bool Front(std::string& payload, uint64_t& id) const;
    // Removes the oldest record, adding `dropped` to the dropped count in the same write.
    void PopFront(uint64_t dropped);
    void SetDropped(uint64_t dropped);
    // The id the oldest record has; 0 when there is none (ids start at 1).
    uint64_t FrontId() const;
    void Sync();

private:
    struct Record {
        uint64_t offset;
        uint64_t bytes;
        uint64_t id;
    };

    COutboxSpool(int dirFd, int fileFd, std::string name, std::string where);

    void Recover();
    // Reads the records from the header's head on; false at the first one that fails its
    // checks or runs past the end.
    bool ReadRecord(uint64_t offset, uint64_t fileEnd);
    void WriteHeader();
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
    uint64_t m_nEnd = kSpoolHeaderBytes;
    uint64_t m_nLiveBytes = 0;
    uint64_t m_nNextId = 1;
    std::deque<Record> m_records;
};

}  // namespace detail
}  // namespace zyn
