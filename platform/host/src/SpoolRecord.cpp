#include "SpoolRecord.h"

#include <array>
#include <cstring>

namespace zyn {
namespace detail {

namespace {

constexpr uint32_t kHeaderMagic = 0x4C50534FU;  // "OSPL"
constexpr uint32_t kHeaderVersion = 1;
constexpr uint32_t kRecordMagic = 0x4345524FU;  // "OREC"
constexpr uint32_t kCrcPolynomial = 0xEDB88320U;
constexpr std::size_t kHeaderCheckedBytes = 24;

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
    std::memcpy(&out[at], &value, sizeof value);
}

template <typename T>
T Get(const char* bytes, std::size_t at)
{
    T value{};
    std::memcpy(&value, bytes + at, sizeof value);
    return value;
}

// The length is checked with the payload, so a torn length cannot pass for a shorter record.
uint32_t RecordCrc(uint32_t length, const char* payload)
{
    char lengthBytes[sizeof length];
    std::memcpy(lengthBytes, &length, sizeof length);
    return Crc32(payload, length, Crc32(lengthBytes, sizeof lengthBytes));
}

}  // namespace

uint32_t Crc32(const char* data, std::size_t size, uint32_t crc)
{
    static const std::array<uint32_t, 256> s_table = MakeCrcTable();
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
    Put(bytes, 4, kHeaderVersion);
    Put(bytes, 8, header.head);
    Put(bytes, 16, header.dropped);
    Put(bytes, kHeaderCheckedBytes, Crc32(bytes.data(), kHeaderCheckedBytes));
    return bytes;
}

bool DecodeSpoolHeader(const char* bytes, std::size_t size, SpoolHeader& header)
{
    if (size < kSpoolHeaderBytes || Get<uint32_t>(bytes, 0) != kHeaderMagic ||
        Get<uint32_t>(bytes, 4) != kHeaderVersion ||
        Get<uint32_t>(bytes, kHeaderCheckedBytes) != Crc32(bytes, kHeaderCheckedBytes)) {
        return false;
    }
    header.head = Get<uint64_t>(bytes, 8);
    header.dropped = Get<uint64_t>(bytes, 16);
    return true;
}

std::string EncodeSpoolRecord(const std::string& payload)
{
    const auto length = static_cast<uint32_t>(payload.size());
    std::string bytes(kSpoolRecordHeadBytes, '\0');
    Put(bytes, 0, kRecordMagic);
    Put(bytes, 4, length);
    Put(bytes, 8, RecordCrc(length, payload.data()));
    return bytes + payload;
}

bool DecodeSpoolRecordHead(const char* head, std::size_t maxPayload, uint32_t& length,
                           uint32_t& crc)
{
    if (Get<uint32_t>(head, 0) != kRecordMagic) {
        return false;
    }
    length = Get<uint32_t>(head, 4);
    crc = Get<uint32_t>(head, 8);
    return length <= maxPayload;
}

bool SpoolPayloadMatches(uint32_t length, uint32_t crc, const std::string& payload)
{
    return payload.size() == length && RecordCrc(length, payload.data()) == crc;
}

}  // namespace detail
}  // namespace zyn
