#pragma once

// The outbox spool's file format: a fixed header that says where the undelivered records begin
// and how many messages were dropped, then records, each its length, a checksum and the bytes.
// A record is appended in one write; one that a crash cut short fails its checks.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zyn {
namespace detail {

struct SpoolHeader {
    uint64_t head = 0;     // offset of the first undelivered record
    uint64_t dropped = 0;  // messages dropped and not yet reported
};

constexpr std::size_t kSpoolHeaderBytes = 32;
constexpr std::size_t kSpoolRecordHeadBytes = 12;

uint32_t Crc32(const char* data, std::size_t size, uint32_t crc = 0);

std::string EncodeSpoolHeader(const SpoolHeader& header);
// False unless the bytes are a header this format wrote, checksum included.
bool DecodeSpoolHeader(const char* bytes, std::size_t size, SpoolHeader& header);

std::string EncodeSpoolRecord(const std::string& payload);
// The payload length a record head announces; false unless it is a record head of this format
// announcing at most `maxPayload` bytes.
bool DecodeSpoolRecordHead(const char* head, std::size_t maxPayload, uint32_t& length,
                           uint32_t& crc);
// True when the payload is the one the head's checksum was made over.
bool SpoolPayloadMatches(uint32_t length, uint32_t crc, const std::string& payload);

}  // namespace detail
}  // namespace zyn
