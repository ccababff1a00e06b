#include "relaunch/ScrambledFile.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>

#include "FileUtil.h"
#include "SelfGuardUtil/AgentTreeFile.h"
#include "StringUtil.h"

namespace {

constexpr std::size_t kKeySize = 8;
// The key is kept masked so that it never stands in the binary as it is. Files written with
// one key cannot be read with another: these bytes never change.
constexpr std::array<unsigned char, kKeySize> kMaskedKey = {0xFF, 0x66, 0xB2, 0x3B,
                                                            0xCE, 0x55, 0x81, 0x28};
constexpr unsigned char kKeyMask = 0xA5;
constexpr std::size_t kIntFileReadLimit = 32;
constexpr int kDecimalBase = 10;

std::array<unsigned char, kKeySize> BuildKey()
{
    std::array<unsigned char, kKeySize> key{};
    for (std::size_t i = 0; i < kKeySize; ++i) {
        key[i] = static_cast<unsigned char>(kMaskedKey[i] ^ kKeyMask);
    }
    return key;
}

int ClampToInt(long long value)
{
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

}  // namespace

std::string EncryptOrDecryptSring(const std::string& text)
{
    static const std::array<unsigned char, kKeySize> s_key = BuildKey();
    std::string result(text);
    for (std::size_t i = 0; i < result.size(); ++i) {
        result[i] = static_cast<char>(static_cast<unsigned char>(result[i]) ^ s_key[i % kKeySize]);
    }
    return result;
}

bool WriteIntToFile(const std::string& path, int value)
{
    const std::string text = zyn::CStringUtil::IntToString(value, nullptr, kDecimalBase);
    return ReplaceAgentFile(path, EncryptOrDecryptSring(text));
}

int ReadIntFromFile(const std::string& path)
{
    std::string content;
    // Only regular files are opened: a fifo in a counter's place would block the reader.
    if (!zyn::CFileUtil::IsFile(path) ||
        !zyn::CFileUtil::ReadFullFile(path, content, kIntFileReadLimit) || content.empty()) {
        return 0;
    }
    return ClampToInt(
        zyn::CStringUtil::StringToInt(EncryptOrDecryptSring(content), nullptr, kDecimalBase));
}
