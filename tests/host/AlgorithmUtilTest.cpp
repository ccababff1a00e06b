/*
 * Checks the digest, hex and Base64 helpers of CAlgorithmUtil against outside references. The
 * digest test writes generated files of sizes around the slice length, hashes each with the md5sum
 * command and compares, while a recorder counts the sleeps made on the way. The other tests need
 * no files except for the unreadable paths, and pin down the empty result that stands for failure.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "AlgorithmUtil.h"
#include "HostTestControl.h"
#include "common/Fixture.h"

namespace {

using zyn::CAlgorithmUtil;
using zyn::test::CSleepRecorder;
using zyn::test::SleepCall;

constexpr std::size_t kSlice = 51200;
constexpr unsigned int kPauseMs = 10;
constexpr std::size_t kMd5HexLength = 32;

// The i / 977 term keeps slices apart. Without it the bytes repeat every 256, and 51200 is 200
// times 256, so all full slices would be equal and a slice hashed twice or out of order could go
// unnoticed.
std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 31 + i / 977) & 0xFF);
    }
    return bytes;
}

// The digest as the md5sum tool prints it, the reference the server's ".md5" files follow.
std::string Md5sumOf(const std::string& path)
{
    const std::string command = "md5sum '" + path + "'";
    FILE* pipe = popen(command.c_str(), "re");
    if (pipe == nullptr) {
        return std::string();
    }
    char hex[kMd5HexLength + 1] = {};
    // Only the 32 digits are read; the file name md5sum prints after them is left in the pipe. A
    // failed command gives a shorter string, which the caller's length check catches.
    const std::size_t got = fread(hex, 1, kMd5HexLength, pipe);
    pclose(pipe);
    return std::string(hex, got);
}

TEST(AlgorithmUtil, SlicedDigestEqualsMd5sumAndPausesOnlyBetweenSlices)
{
    struct Case {
        std::size_t size;
        std::size_t pauses;
    };
    // Pauses are the slices less one, and none for an empty file: 3 * 51200 + 100 bytes make four
    // slices and three pauses. An exact multiple must not add a pause before the end is noticed.
    const Case cases[] = {
        {0, 0}, {100, 0}, {kSlice, 0}, {kSlice + 1, 1}, {2 * kSlice, 1}, {3 * kSlice + 100, 3},
    };
    sgtest::TempDir dir;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.size);
        const std::string path = dir / ("image-" + std::to_string(item.size));
        sgtest::WriteFile(path, Pattern(item.size));
        const std::string expected = Md5sumOf(path);
        ASSERT_EQ(expected.size(), kMd5HexLength);

        CSleepRecorder recorder;
        const std::string digest = CAlgorithmUtil::GetFileMD5BySlice_s(path, kSlice, kPauseMs);
        EXPECT_EQ(CAlgorithmUtil::toHex(digest), expected);
        EXPECT_EQ(recorder.Calls().size(), item.pauses);
        EXPECT_EQ(recorder.CountOf(SleepCall::MILLISECONDS, kPauseMs), item.pauses);
    }
}

TEST(AlgorithmUtil, DigestOfAnUnreadableFileIsEmpty)
{
    sgtest::TempDir dir;
    EXPECT_TRUE(CAlgorithmUtil::GetFileMD5BySlice_s(dir / "missing", kSlice, kPauseMs).empty());
    EXPECT_TRUE(CAlgorithmUtil::GetFileMD5BySlice_s(dir.Path(), kSlice, kPauseMs).empty());
}

TEST(AlgorithmUtil, HexIsLowerCaseTwoDigitsPerByte)
{
    // The length is passed because the first byte is zero. Bytes from 0x80 up would show a sign
    // extension as extra digits.
    EXPECT_EQ(CAlgorithmUtil::toHex(std::string("\x00\x0f\x7f\xA0\xff", 5)), "000f7fa0ff");
    EXPECT_EQ(CAlgorithmUtil::toHex(""), "");
}

TEST(AlgorithmUtil, Base64MatchesTheStandardVectorsBothWays)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector.second);
        EXPECT_EQ(CAlgorithmUtil::toBase64(vector.first), vector.second);
        EXPECT_EQ(CAlgorithmUtil::fromBase64(vector.second), vector.first);
    }
}

TEST(AlgorithmUtil, Base64RoundTripsEveryByteValueAndLength)
{
    std::string bytes;
    // One string grows from 1 to 256 bytes, so each padding length comes up many times.
    for (int value = 0; value < 256; ++value) {
        bytes += static_cast<char>(value);
        EXPECT_EQ(CAlgorithmUtil::fromBase64(CAlgorithmUtil::toBase64(bytes)), bytes);
    }
}

TEST(AlgorithmUtil, InvalidBase64DecodesToEmpty)
{
    const char* const invalid[] = {
        "Zg",        // not a whole group
        "Zg=",       // short padding
        "Z===",      // three padding characters
        "====",      // padding only
        "Zm9v!A==",  // outside the alphabet
        "Zm=v",      // padding inside a group
        "Zg==Zm9v",  // padding before the end
        "Zm9v\n",    // line feed
        " Zm9v",     // blank
    };
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        EXPECT_EQ(CAlgorithmUtil::fromBase64(text), "");
    }
}

}  // namespace
