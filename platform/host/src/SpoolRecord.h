#pragma once

// The outbox spool's file format: a fixed header that says which agent the spool speaks for,
// where the unacknowledged records begin, the bound of the sequence numbers handed out and how many
// messages were
// dropped; then records, each its length, its sequence number, a checksum and the bytes. A
// record is appended in one write; one that a crash cut short fails its checks. The first
// format (no origin, no sequence numbers) is still read, so its records can be carried over.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zyn {
namespace detail {

constexpr uint32_t kSpoolFirstVersion = 1;
constexpr uint32_t kSpoolVersion = 2;

using SpoolOrigin = std::array<unsigned char, 16>;

struct SpoolHeader {
    uint32_t version = kSpoolVersion;
    uint64_t head = 0;     // offset of the first unacknowledged record
    uint64_t dropped = 0;  // messages dropped and not yet reported
    // Numbers below it may have been handed out, so none is ever handed out again: the bound
    // is on the disk before a number reaches it.
    uint64_t nextSeq = 1;
    SpoolOrigin origin{};  // the agent's identity before its console
};

struct SpoolRecordHead {
    uint32_t length = 0;
    uint64_t seq = 0;  // 0 in the first format
    uint32_t crc = 0;
};

// The header is read and written at its full size; a first-format header takes its start.
constexpr std::size_t kSpoolHeaderBytes = 64;
constexpr std::size_t kSpoolRecordHeadBytes = 20;

enum class SpoolHeaderReading { CURRENT, FIRST, NEWER, UNREADABLE };

uint32_t Crc32(const char* data, std::size_t size, uint32_t crc = 0);

std::string EncodeSpoolHeader(const SpoolHeader& header);
// CURRENT or FIRST with the header filled in (a first one has no origin and no next number);
// NEWER for a format this code does not know; UNREADABLE unless the checksum matches.
SpoolHeaderReading DecodeSpoolHeader(const char* bytes, std::size_t size, SpoolHeader& header);
// Where the records of a spool of that version begin, and what each record's head takes.
std::size_t SpoolFirstRecordOffset(uint32_t version);
std::size_t SpoolRecordHeadBytes(uint32_t version);

std::string EncodeSpoolRecord(uint64_t seq, const std::string& payload);
// False unless the bytes are a record head of that version announcing at most `maxPayload`
// bytes.
bool DecodeSpoolRecordHead(const char* bytes, uint32_t version, std::size_t maxPayload,
                           SpoolRecordHead& head);
// True when the payload is the one the head's checksum was made over.
bool SpoolPayloadMatches(uint32_t version, const SpoolRecordHead& head, const std::string& payload);

}  // namespace detail
}  // namespace zyn
