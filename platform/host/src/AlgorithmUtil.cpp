/*
 * Computes the MD5 of a file read in slices and converts byte strings to and from hexadecimal and
 * Base64 text. The digest comes back as raw bytes, so a caller that wants it printable passes it
 * through toHex. A failure is reported as an empty string, which toBase64 and fromBase64 also
 * return for empty input. OpenSSL does the hashing and the Base64 coding; the code around it
 * checks sizes, characters and padding first. No state is kept between calls.
 */
#include "AlgorithmUtil.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "FdIo.h"
#include "ToolUtil.h"
#include "UniqueFd.h"

namespace zyn {
namespace {

using detail::CUniqueFd;

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned int kNibbleBits = 4;
constexpr unsigned char kNibbleMask = 0x0F;
constexpr std::size_t kBase64Group = 4;
constexpr std::size_t kBinaryGroup = 3;
constexpr std::size_t kMaxPadding = 2;
constexpr char kPadding = '=';
// OpenSSL's block coder takes int lengths.
constexpr std::size_t kMaxBase64Text = INT_MAX / kBase64Group * kBase64Group;
// The largest input whose encoded text still fits an int: 536870911 groups, so 1610612733 bytes
// become 2147483644 characters.
constexpr std::size_t kMaxBase64Bytes = kMaxBase64Text / kBase64Group * kBinaryGroup;
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Reads the whole file into the digest, pausing only between two slices that both hold data.
bool DigestFile(int fd, EVP_MD_CTX* context, std::size_t slice, unsigned int pauseMs)
{
    // Two buffers let the loop look one slice ahead before it decides to pause. If the reads
    // return 4, 4, 2 and 0 bytes, it pauses twice, and not after the last 2.
    std::vector<char> current(slice);
    std::vector<char> next(slice);
    ssize_t currentSize = detail::ReadFully(fd, current.data(), slice);
    while (currentSize > 0) {
        if (EVP_DigestUpdate(context, current.data(), static_cast<std::size_t>(currentSize)) != 1) {
            return false;
        }
        const ssize_t nextSize = detail::ReadFully(fd, next.data(), slice);
        if (nextSize > 0 && pauseMs > 0) {
            CToolUtil::msleep(pauseMs);
        }
        current.swap(next);
        currentSize = nextSize;
    }
    // A negative size also ends the loop, so a read error partway gives false instead of the
    // digest of a partial file.
    return currentSize == 0;
}

bool IsBase64Char(char c)
{
    return std::string_view(kBase64Alphabet).find(c) != std::string_view::npos;
}

// Padding is counted here because EVP_DecodeBlock writes a zero byte for each '='.
bool CountBase64Padding(const std::string& text, std::size_t& padding)
{
    if (text.size() % kBase64Group != 0) {
        return false;
    }
    padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == kPadding) {
        ++padding;
    }
    if (padding > kMaxPadding) {
        return false;
    }
    // '=' is not in the alphabet, so one before the trailing run is refused: "A=B=" has a padding
    // of 1 and fails at its second character. Blanks and line feeds fail here too.
    for (std::size_t i = 0; i + padding < text.size(); ++i) {
        if (!IsBase64Char(text[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string CAlgorithmUtil::GetFileMD5BySlice_s(const std::string& path, std::size_t slice,
                                                unsigned int pauseMs)
{
    if (slice == 0) {
        return std::string();
    }
    CUniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!fd.Valid() || !context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        return std::string();
    }
    try {
        if (!DigestFile(fd.Get(), context.get(), slice, pauseMs)) {
            return std::string();
        }
    } catch (const std::bad_alloc&) {
        return std::string();  // a slice larger than memory allows
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return std::string();
    }
    // The digest may contain zero bytes, so its length is passed explicitly.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string CAlgorithmUtil::toHex(const std::string& bytes)
{
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, a byte above 0x7F would shift to a negative index without this
        // cast. 0xAF gives indexes 10 and 15, so "af".
        const unsigned char byte = static_cast<unsigned char>(c);
        hex += kHexDigits[byte >> kNibbleBits];
        hex += kHexDigits[byte & kNibbleMask];
    }
    return hex;
}

std::string CAlgorithmUtil::toBase64(const std::string& bytes)
{
    if (bytes.empty() || bytes.size() > kMaxBase64Bytes) {
        return std::string();
    }
    // Rounds up to whole groups: 4 bytes make 2 groups, so 8 characters plus the NUL, which the
    // resize below cuts off again.
    const std::size_t groups = (bytes.size() + kBinaryGroup - 1) / kBinaryGroup;
    std::string text(groups * kBase64Group + 1, '\0');  // EVP_EncodeBlock adds a NUL
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return text;
}

std::string CAlgorithmUtil::fromBase64(const std::string& text)
{
    std::size_t padding = 0;
    if (text.empty() || text.size() > kMaxBase64Text || !CountBase64Padding(text, padding)) {
        return std::string();
    }
    std::string bytes(text.size() / kBase64Group * kBinaryGroup, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    // EVP_DecodeBlock returns -1 on bad input and otherwise counts the padding as decoded bytes,
    // so the full buffer size is expected here. "TWE=" decodes to 3 bytes, and dropping its
    // padding of 1 leaves "Ma".
    if (length < 0 || static_cast<std::size_t>(length) != bytes.size()) {
        return std::string();
    }
    bytes.resize(bytes.size() - padding);
    return bytes;
}

}  // namespace zyn
