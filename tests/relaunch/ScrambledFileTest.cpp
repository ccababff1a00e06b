/*
 * Checks the XOR scrambling of text and the number file built on it. The byte cases come first: a
 * text worked out by hand fixes the key and its order, and round trips show that one function both
 * scrambles and restores. The file cases then write an int, compare the raw bytes on disk and read
 * the number back, so both directions have to agree on one format. The reading cases make their
 * scrambled input with the same function, so they rest on the byte cases holding.
 */
#include "relaunch/ScrambledFile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "RelaunchFixture.h"
#include "common/Fixture.h"

namespace {

// "123456789" scrambled by hand with the stored key 5A C3 17 9E 6B F0 24 8D: each digit XOR
// its key byte, the ninth wrapping round to the first (0x39 ^ 0x5A = 0x63).
constexpr char kPlainDigits[] = "123456789";
// None of these bytes is zero, so the comparisons below, which take this as a C string, see all
// nine.
constexpr char kScrambledDigits[] = "\x6B\xF1\x24\xAA\x5E\xC6\x13\xB5\x63";

// The size is passed because a std::string built from a bare literal ends at its first zero byte.
std::string Bytes(const char* text, std::size_t size)
{
    return std::string(text, size);
}

TEST(EncryptOrDecryptSring, KnownTextGivesTheBytesWorkedOutByHand)
{
    EXPECT_EQ(EncryptOrDecryptSring(kPlainDigits), kScrambledDigits);
    EXPECT_EQ(EncryptOrDecryptSring(kScrambledDigits), kPlainDigits);
}

TEST(EncryptOrDecryptSring, ScramblingTwiceGivesTheInputBack)
{
    struct RoundTripCase {
        const char* name;
        std::string text;
    };
    // Text equal to the key scrambles to eight zero bytes, so a length found by looking for a
    // terminator would come out as 0 instead of 8.
    const RoundTripCase cases[] = {
        {"empty", ""},
        {"one byte", "1"},
        {"exactly one key length", "12345678"},
        {"one byte past the key", "123456789"},
        {"zero bytes and high bytes", Bytes("\0\xFF\0\x80\x7F\0\xFE\x01\0", 9)},
        {"bytes equal to the key", Bytes("\x5A\xC3\x17\x9E\x6B\xF0\x24\x8D", 8)},
        {"plugin list", R"({"plugins":[{"pluginName":"vexscan","path":"bin/vexscan","count":3}]})"},
        {"long text", std::string(1000, 'x')},
    };
    for (const RoundTripCase& roundTrip : cases) {
        SCOPED_TRACE(roundTrip.name);
        const std::string scrambled = EncryptOrDecryptSring(roundTrip.text);
        // Fatal on purpose: the loop below indexes both strings with the same i.
        ASSERT_EQ(scrambled.size(), roundTrip.text.size());
        EXPECT_EQ(EncryptOrDecryptSring(scrambled), roundTrip.text);
        // The key holds no zero byte, so no byte is ever stored as it is.
        for (std::size_t i = 0; i < scrambled.size(); ++i) {
            EXPECT_NE(scrambled[i], roundTrip.text[i]) << "byte " << i;
        }
    }
}

TEST(WriteIntToFile, StoresTheScrambledDecimalTextAlone)
{
    sgtest::TempDir dir;
    struct WriteCase {
        int value;
        std::string stored;
    };
    const WriteCase cases[] = {
        {12, "\x6B\xF1"},
        {123456789, kScrambledDigits},
        {0, "\x6A"},
        // '-' (0x2D) ^ 0x5A = 0x77, '1' ^ 0xC3 = 0xF2.
        {-1, "\x77\xF2"},
    };
    // The cases share one file, and 0 is written over the nine bytes of 123456789. Its single
    // stored byte, '0' (0x30) ^ 0x5A = 0x6A, shows that nothing of the longer text stays behind.
    for (const WriteCase& write : cases) {
        SCOPED_TRACE(write.value);
        ASSERT_TRUE(WriteIntToFile(dir / "count", write.value));
        EXPECT_EQ(sgtest::ReadFile(dir / "count"), write.stored);
        EXPECT_EQ(ReadIntFromFile(dir / "count"), write.value);
    }
}

TEST(WriteIntToFile, FailsWhereNoFileCanBeWritten)
{
    sgtest::TempDir dir;
    sgtest::MakeDirs(dir / "count");
    EXPECT_FALSE(WriteIntToFile(dir / "count", 1));
    EXPECT_FALSE(WriteIntToFile(dir / "missing/count", 1));
    EXPECT_FALSE(WriteIntToFile("", 1));
}

TEST(ReadIntFromFile, ReadsTheUnscrambledNumberOrZero)
{
    enum class Entry { FILE, MISSING, DIRECTORY, FIFO };
    struct ReadCase {
        const char* name;
        Entry entry;
        std::string content;
        int expected;
    };
    // An unscrambled "1" reads as 0 because 0x31 ^ 0x5A = 0x6B, the letter 'k', which starts no
    // number. Values outside int are clamped to the nearest limit, not wrapped.
    const ReadCase cases[] = {
        {"scrambled number", Entry::FILE, EncryptOrDecryptSring("42"), 42},
        {"scrambled negative", Entry::FILE, EncryptOrDecryptSring("-7"), -7},
        {"leading number only", Entry::FILE, EncryptOrDecryptSring("5 plugins"), 5},
        {"not a number", Entry::FILE, EncryptOrDecryptSring("abc"), 0},
        {"stored unscrambled", Entry::FILE, "1", 0},
        {"empty file", Entry::FILE, "", 0},
        {"beyond int", Entry::FILE, EncryptOrDecryptSring("99999999999"), 2147483647},
        {"below int", Entry::FILE, EncryptOrDecryptSring("-99999999999"), -2147483647 - 1},
        // Only the first 32 bytes are read: the 7 after 32 zeros is never seen.
        {"only 32 bytes read", Entry::FILE, EncryptOrDecryptSring(std::string(32, '0') + "7"), 0},
        {"missing", Entry::MISSING, "", 0},
        {"directory in its place", Entry::DIRECTORY, "", 0},
        // A reader would block on a fifo; it must be passed over.
        {"fifo in its place", Entry::FIFO, "", 0},
    };
    for (const ReadCase& read : cases) {
        SCOPED_TRACE(read.name);
        // A fresh directory for each case, so that no earlier entry stands at the name; for
        // MISSING nothing is made in it.
        sgtest::TempDir dir;
        const std::string path = dir / "count";
        if (read.entry == Entry::FILE) {
            sgtest::WriteFile(path, read.content);
        } else if (read.entry == Entry::DIRECTORY) {
            sgtest::MakeDirs(path);
        } else if (read.entry == Entry::FIFO) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        EXPECT_EQ(ReadIntFromFile(path), read.expected);
    }
}

}  // namespace
