/*
 * Turns spool headers and records into bytes and back, and checks them with a CRC-32. Writing uses
 * the current format only, while reading also takes the first one, with the version choosing
 * offsets, magic and checksum coverage. A reader decodes the header, starts at
 * SpoolFirstRecordOffset, decodes a record head, then reads the payload and passes both to
 * SpoolPayloadMatches. A good head alone proves nothing about the record, since its checksum is
 * tested only in that last step.
 */
#include "SpoolRecord.h"

#include <cstring>

namespace zyn {
namespace detail {

namespace {

constexpr uint32_t kHeaderMagic = 0x4C50534FU;       // "OSPL"
constexpr uint32_t kFirstRecordMagic = 0x4345524FU;  // "OREC"
constexpr uint32_t kRecordMagic = 0x5145534FU;       // "OSEQ"
// The bit-reversed form of the common CRC-32 polynomial, which is why the table and the loop shift
// right.
constexpr uint32_t kCrcPolynomial = 0xEDB88320U;
constexpr std::size_t kFirstHeaderBytes = 32;
// The checksum lies at 24 to 27, so the last 4 of the 32 bytes are outside the check.
constexpr std::size_t kFirstHeaderCheckedBytes = 24;
// The origin ends at 48; bytes 48 to 59 are written as zero but are still covered by the checksum
// at 60.
constexpr std::size_t kHeaderCheckedBytes = 60;
constexpr std::size_t kFirstRecordHeadBytes = 12;

// Where each field of the current header lies.
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kHeadAt = 8;
constexpr std::size_t kDroppedAt = 16;
constexpr std::size_t kNextSeqAt = 24;
constexpr std::size_t kOriginAt = 32;
// Where each field of a record's head lies, in either format.
constexpr std::size_t kLengthAt = 4;
constexpr std::size_t kFirstCrcAt = 8;
constexpr std::size_t kSeqAt = 8;
constexpr std::size_t kCrcAt = 16;
static_assert(kOriginAt + sizeof(SpoolOrigin) <= kHeaderCheckedBytes, "origin inside the check");
static_assert(kFirstCrcAt + sizeof(uint32_t) == kFirstRecordHeadBytes, "first record head size");
static_assert(kCrcAt + sizeof(uint32_t) == kSpoolRecordHeadBytes, "record head size");
static_assert(kHeaderCheckedBytes + sizeof(uint32_t) == kSpoolHeaderBytes, "header size");
static_assert(kFirstHeaderBytes <= kSpoolHeaderBytes, "a first header fits in the read");

std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t index = 0; index < table.size(); ++index) {
        uint32_t value = index;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1U) != 0 ? (value >> 1) ^ kCrcPolynomial : value >> 1;
        }
        table[index] = value;
    }
    return table;
}

template <typename T>
void Put(std::string& out, std::size_t at, T value)
{
    // Values are stored in the machine's own byte order. The copy avoids any need for the position
    // to be aligned for T.
    std::memcpy(&out[at], &value, sizeof value);
}

template <typename T>
T Get(const char* bytes, std::size_t at)
{
    T value{};
    std::memcpy(&value, bytes + at, sizeof value);
    return value;
}

template <typename T>
uint32_t CrcOf(T value, uint32_t crc)
{
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    return Crc32(bytes, sizeof bytes, crc);
}

// The length and the number are checked with the payload, so a torn head cannot pass for a
// shorter record or another one.
uint32_t RecordCrc(uint32_t version, const SpoolRecordHead& head, const char* payload)
{
    uint32_t crc = CrcOf(head.length, 0);
    // First-format heads carry no number. Mixing in the 0 that decoding gives them would make
    // their checksums fail.
    if (version != kSpoolFirstVersion) {
        crc = CrcOf(head.seq, crc);
    }
    return Crc32(payload, head.length, crc);
}

SpoolHeaderReading DecodeFirstHeader(const char* bytes, SpoolHeader& header)
{
    // The caller has made sure of 32 bytes. The header is left untouched unless the checksum fits.
    if (Get<uint32_t>(bytes, kFirstHeaderCheckedBytes) != Crc32(bytes, kFirstHeaderCheckedBytes)) {
        return SpoolHeaderReading::UNREADABLE;
    }
    header = SpoolHeader{};
    header.version = kSpoolFirstVersion;
    header.head = Get<uint64_t>(bytes, kHeadAt);
    header.dropped = Get<uint64_t>(bytes, kDroppedAt);
    return SpoolHeaderReading::FIRST;
}

}  // namespace

uint32_t Crc32(const char* data, std::size_t size, uint32_t crc)
{
    static const std::array<uint32_t, 256> s_table = MakeCrcTable();
    // Inverting on entry and on exit lets one result be passed in as the start of the next call.
    // RecordCrc relies on this to check length, number and payload as if they were one run of
    // bytes.
    crc = ~crc;
    for (std::size_t index = 0; index < size; ++index) {
        crc = s_table[(crc ^ static_cast<unsigned char>(data[index])) & 0xFFU] ^ (crc >> 8);
    }
    return ~crc;
}

std::string EncodeSpoolHeader(const SpoolHeader& header)
{
    std::string bytes(kSpoolHeaderBytes, '\0');
    Put(bytes, 0, kHeaderMagic);
    // The current version is written whatever header.version says, because the layout below is the
    // current one.
    Put(bytes, kVersionAt, kSpoolVersion);
    Put(bytes, kHeadAt, header.head);
    Put(bytes, kDroppedAt, header.dropped);
    Put(bytes, kNextSeqAt, header.nextSeq);
    std::memcpy(&bytes[kOriginAt], header.origin.data(), header.origin.size());
    // This comes last, as it covers every field put in above.
    Put(bytes, kHeaderCheckedBytes, Crc32(bytes.data(), kHeaderCheckedBytes));
    return bytes;
}

SpoolHeaderReading DecodeSpoolHeader(const char* bytes, std::size_t size, SpoolHeader& header)
{
    if (size < kFirstHeaderBytes || Get<uint32_t>(bytes, 0) != kHeaderMagic) {
        return SpoolHeaderReading::UNREADABLE;
    }
    const auto version = Get<uint32_t>(bytes, kVersionAt);
    // Tested before the full size, since a first-format spool can be as short as its 32-byte
    // header.
    if (version == kSpoolFirstVersion) {
        return DecodeFirstHeader(bytes, header);
    }
    if (size < kSpoolHeaderBytes ||
        Get<uint32_t>(bytes, kHeaderCheckedBytes) != Crc32(bytes, kHeaderCheckedBytes)) {
        return SpoolHeaderReading::UNREADABLE;
    }
    // Reached only with a matching checksum, so a damaged version field reads as UNREADABLE and
    // not as NEWER. A later format is recognised only if it keeps this magic and a checksum at
    // byte 60.
    if (version != kSpoolVersion) {
        return SpoolHeaderReading::NEWER;
    }
    header.version = version;
    header.head = Get<uint64_t>(bytes, kHeadAt);
    header.dropped = Get<uint64_t>(bytes, kDroppedAt);
    header.nextSeq = Get<uint64_t>(bytes, kNextSeqAt);
    std::memcpy(header.origin.data(), bytes + kOriginAt, header.origin.size());
    return SpoolHeaderReading::CURRENT;
}

std::size_t SpoolFirstRecordOffset(uint32_t version)
{
    return version == kSpoolFirstVersion ? kFirstHeaderBytes : kSpoolHeaderBytes;
}

std::size_t SpoolRecordHeadBytes(uint32_t version)
{
    return version == kSpoolFirstVersion ? kFirstRecordHeadBytes : kSpoolRecordHeadBytes;
}

std::string EncodeSpoolRecord(uint64_t seq, const std::string& payload)
{
    SpoolRecordHead head;
    head.length = static_cast<uint32_t>(payload.size());
    head.seq = seq;
    std::string bytes(kSpoolRecordHeadBytes, '\0');
    Put(bytes, 0, kRecordMagic);
    Put(bytes, kLengthAt, head.length);
    Put(bytes, kSeqAt, head.seq);
    Put(bytes, kCrcAt, RecordCrc(kSpoolVersion, head, payload.data()));
    // A payload of 5 bytes gives 25 in all, so the next record begins 25 bytes further on.
    return bytes + payload;
}

bool DecodeSpoolRecordHead(const char* bytes, uint32_t version, std::size_t maxPayload,
                           SpoolRecordHead& head)
{
    const bool first = version == kSpoolFirstVersion;
    // The caller must supply at least SpoolRecordHeadBytes(version) bytes, as no size is passed in
    // to check.
    if (Get<uint32_t>(bytes, 0) != (first ? kFirstRecordMagic : kRecordMagic)) {
        return false;
    }
    head.length = Get<uint32_t>(bytes, kLengthAt);
    head.seq = first ? 0 : Get<uint64_t>(bytes, kSeqAt);
    head.crc = Get<uint32_t>(bytes, first ? kFirstCrcAt : kCrcAt);
    // The head is already filled in when this is false, so its values count only on true.
    return head.length <= maxPayload;
}

bool SpoolPayloadMatches(uint32_t version, const SpoolRecordHead& head, const std::string& payload)
{
    // The sizes are compared first because RecordCrc reads head.length bytes, which would run past
    // the end of a shorter payload.
    return payload.size() == head.length && RecordCrc(version, head, payload.data()) == head.crc;
}

}  // namespace detail
}  // namespace zyn
