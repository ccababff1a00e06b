/*
 * Runs tables of inputs and expected results through the string helpers: UTF-8 repair, splitting,
 * trimming, number conversion, replacing, comparing and lower-casing. The loops put the current
 * input in the failure trace, since a bare mismatch would not tell which row failed. Where a
 * helper reports success through a flag, value and flag are checked separately, because a failed
 * conversion can still deliver a useful value.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "StringUtil.h"

namespace {

using zyn::CStringUtil;

// U+FFFD encoded in UTF-8, three bytes long.
const std::string kFffd = "\xEF\xBF\xBD";

// Counts replaced bytes, not output bytes: Replaced(2) is six bytes long.
std::string Replaced(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += kFffd;
    }
    return text;
}

TEST(StringUtil, ValidUtf8PassesUnchanged)
{
    // The samples sit on the borders between sequence lengths and around the surrogate gap, where
    // a range check that is off by one would damage valid text.
    const std::string valid[] = {
        "",
        "/opt/agent/Braxell --daemon",
        std::string("a\0b", 3),  // NUL is a valid one-byte sequence
        "caf\xC3\xA9",           // U+00E9
        "\xDF\xBF",              // U+07FF, last two-byte value
        "\xE0\xA0\x80",          // U+0800, first three-byte value
        "\xE2\x82\xAC",          // U+20AC
        "\xED\x9F\xBF",          // U+D7FF, just below the surrogates
        "\xEE\x80\x80",          // U+E000, just above them
        "\xEF\xBF\xBD",          // U+FFFD itself
        "\xF0\x90\x80\x80",      // U+10000, first four-byte value
        "\xF0\x9D\x84\x9E",      // U+1D11E
        "\xF4\x8F\xBF\xBF",      // U+10FFFF, the last code point
    };
    for (const std::string& text : valid) {
        SCOPED_TRACE(text);
        EXPECT_EQ(CStringUtil::s2s_utf8(text), text);
    }
}

TEST(StringUtil, EveryByteOutsideAValidSequenceBecomesReplacementCharacter)
{
    // There is one replacement per offending byte, not one per broken sequence: E2 82 without its
    // third byte gives two, and a "b" that follows is kept. That literal is written in two pieces
    // because a hex escape takes in as many hex digits as follow, so "\x82b" would be read as a
    // single escape.
    const std::pair<std::string, std::string> cases[] = {
        {"\x80", Replaced(1)},  // lone continuation byte
        {"\xBF\x80", Replaced(2)},
        {"\xC0\xAF", Replaced(2)},  // overlong "/"
        {"\xC1\xBF", Replaced(2)},
        {"\xE0\x80\xAF", Replaced(3)},  // overlong three-byte
        {"\xE0\x9F\xBF", Replaced(3)},
        {"\xF0\x8F\xBF\xBF", Replaced(4)},  // overlong four-byte
        {"\xED\xA0\x80", Replaced(3)},      // high surrogate
        {"\xED\xBF\xBF", Replaced(3)},      // low surrogate
        {"\xF4\x90\x80\x80", Replaced(4)},  // above U+10FFFF
        {"\xF5\x80\x80\x80", Replaced(4)},
        {"\xF8\x88\x80\x80\x80", Replaced(5)},  // old five-byte form
        {"\xFE", Replaced(1)},
        {"\xFF", Replaced(1)},
        {"\xE2\x82", Replaced(2)},  // truncated at the end
        {"\xF0\x9D\x84", Replaced(3)},
        {"a\xE2\x82"
         "b",
         "a" + Replaced(2) + "b"},  // truncated inside text
        {"\xC3"
         "A",
         Replaced(1) + "A"},                                 // lead byte before ASCII
        {"\xE2\x82\xAC\x80", "\xE2\x82\xAC" + Replaced(1)},  // valid, then a stray byte
        {"ok\xC3", "ok" + Replaced(1)},
        {"/tmp/\xFF\xFEx/\xC3\xA9", "/tmp/" + Replaced(2) + "x/\xC3\xA9"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.first);
        EXPECT_EQ(CStringUtil::s2s_utf8(item.first), item.second);
    }
}

TEST(StringUtil, SplitKeepsOrSkipsEmptyFields)
{
    struct Case {
        std::string text;
        std::string separator;
        bool skipEmpty;
        std::vector<std::string> fields;
    };
    // A lone "," has an empty field on both sides, yet empty text gives no field at all. An empty
    // separator leaves the text whole as one field. A longer separator matches as a unit, so
    // "a::b:c" split by "::" keeps the single colon in "b:c".
    const Case cases[] = {
        {"a,b,,c", ",", false, {"a", "b", "", "c"}},
        {"a,b,,c", ",", true, {"a", "b", "c"}},
        {"", ",", false, {}},
        {",", ",", false, {"", ""}},
        {",", ",", true, {}},
        {"a,", ",", false, {"a", ""}},
        {"abc", ",", false, {"abc"}},
        {"a::b:c", "::", true, {"a", "b:c"}},
        {"a b", "", false, {"a b"}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.text + " by " + item.separator);
        EXPECT_EQ(CStringUtil::StringSplit(item.text, item.separator, item.skipEmpty), item.fields);
    }
}

TEST(StringUtil, TrimRemovesOnlySurroundingBlanks)
{
    // Spaces, tabs, carriage returns and newlines go from both ends. The blank inside "a b" stays,
    // and text made of blanks alone shrinks to nothing.
    const std::pair<std::string, std::string> cases[] = {
        {"  d41d8cd98f00b204e9800998ecf8427e \t\r\n", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a b", "a b"},
        {"\ta b\n", "a b"},
        {" \t\r\n", ""},
        {"", ""},
        {"x", "x"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.first);
        EXPECT_EQ(CStringUtil::stringTrimmed(item.first), item.second);
    }
}

TEST(StringUtil, StringToIntReadsTheLeadingNumberAndTellsWhetherItWasAll)
{
    struct Case {
        std::string text;
        int base;
        long long value;
        bool ok;
    };
    // The value and the flag are independent: "12abc" yields 12 with false, as text is left over.
    // Leading blanks are accepted, a trailing one is not. One past the largest value,
    // 9223372036854775808, is clamped to LLONG_MAX and reported as false. Base 16 takes the digits
    // with or without "0x", and base 1 is refused with 0.
    const Case cases[] = {
        {"42", 10, 42, true},
        {"  -17", 10, -17, true},
        {"+5", 10, 5, true},
        {"0", 10, 0, true},
        {"12abc", 10, 12, false},
        {"42 ", 10, 42, false},
        {"abc", 10, 0, false},
        {"", 10, 0, false},
        {"-", 10, 0, false},
        {"9223372036854775807", 10, LLONG_MAX, true},
        {"-9223372036854775808", 10, LLONG_MIN, true},
        {"9223372036854775808", 10, LLONG_MAX, false},
        {"ff", 16, 255, true},
        {"0x1F", 16, 31, true},
        {"777", 8, 511, true},
        {"12", 1, 0, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.text);
        // Starts as the opposite of the expected flag, so a call that leaves it unwritten fails
        // the check below.
        bool ok = !item.ok;
        EXPECT_EQ(CStringUtil::StringToInt(item.text, &ok, item.base), item.value);
        EXPECT_EQ(ok, item.ok);
    }
    // The flag is optional; a null pointer must be accepted.
    EXPECT_EQ(CStringUtil::StringToInt("7", nullptr, 10), 7);
}

TEST(StringUtil, StringToUIntRefusesNegativeNumbers)
{
    struct Case {
        std::string text;
        unsigned long long value;
        bool ok;
    };
    // The minus sign itself is refused, as " -0" shows: its value would fit, yet the flag is
    // false. 18446744073709551616 is one past the maximum and is clamped to ULLONG_MAX.
    const Case cases[] = {
        {"18446744073709551615", ULLONG_MAX, true},
        {"18446744073709551616", ULLONG_MAX, false},
        {" 15", 15, true},
        {"-1", 0, false},
        {" -0", 0, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.text);
        bool ok = !item.ok;
        EXPECT_EQ(CStringUtil::StringToUInt(item.text, &ok, 10), item.value);
        EXPECT_EQ(ok, item.ok);
    }
}

TEST(StringUtil, IntToStringWritesEveryValueInTheBase)
{
    struct Case {
        long long value;
        int base;
        std::string text;
        bool ok;
    };
    // LLONG_MIN has no positive counterpart in its type, so a conversion that simply negates first
    // would overflow. Negative numbers are written as sign and magnitude in other bases too: -5 in
    // base 2 is "-101". An unusable base gives empty text and false.
    const Case cases[] = {
        {0, 10, "0", true},
        {1700000000, 10, "1700000000", true},
        {LLONG_MIN, 10, "-9223372036854775808", true},
        {255, 16, "ff", true},
        {-5, 2, "-101", true},
        {5, 1, "", false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.text);
        bool ok = !item.ok;
        EXPECT_EQ(CStringUtil::IntToString(item.value, &ok, item.base), item.text);
        EXPECT_EQ(ok, item.ok);
    }
}

TEST(StringUtil, ReplaceSubstitutesEveryOccurrenceLeftToRight)
{
    struct Case {
        std::string text;
        std::string from;
        std::string to;
        std::string result;
    };
    // Text already put in is not searched again: "aaaa" with "aa" turned into "a" becomes "aa",
    // not "a". An empty search text matches nothing and leaves the input as it was.
    const Case cases[] = {
        {"/opt/agent/Braxell", "Braxell", "UninstallDriver", "/opt/agent/UninstallDriver"},
        {"aaa", "a", "bb", "bbbbbb"},
        {"aaaa", "aa", "a", "aa"},
        {"abcabc", "bc", "", "aa"},
        {"abc", "", "x", "abc"},
        {"abc", "z", "x", "abc"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.text);
        EXPECT_EQ(CStringUtil::stringReplace(item.text, item.from, item.to), item.result);
    }
}

// The flag set to true means that case is ignored. Equality needs the same length, a prefix longer
// than the text fails, and an empty prefix matches.
TEST(StringUtil, ComparisonsHonourTheCaseFlag)
{
    EXPECT_TRUE(CStringUtil::stringEqual("Quorvane", "Quorvane", false));
    EXPECT_FALSE(CStringUtil::stringEqual("Quorvane", "quorvane", false));
    EXPECT_TRUE(CStringUtil::stringEqual("Quorvane", "quorVANE", true));
    EXPECT_FALSE(CStringUtil::stringEqual("Quorvane", "Quorvan", true));
    EXPECT_TRUE(CStringUtil::StartWith("Quorvane.ko", "Quor", false));
    EXPECT_FALSE(CStringUtil::StartWith("Quorvane.ko", "quor", false));
    EXPECT_TRUE(CStringUtil::StartWith("Quorvane.ko", "QUOR", true));
    EXPECT_FALSE(CStringUtil::StartWith("Qu", "Quor", true));
    EXPECT_TRUE(CStringUtil::StartWith("Qu", "", false));
}

TEST(StringUtil, ToLowerLowersAsciiAndFailsOnEmptyText)
{
    // Filled beforehand to show that the result replaces the old content and is not appended to
    // it. The bytes C3 89 are a capital letter outside ASCII and must pass unchanged. Empty input
    // fails but still clears the output.
    std::string lower = "stale";
    EXPECT_TRUE(CStringUtil::ToLower("Braxell-\xC3\x89X", lower));
    EXPECT_EQ(lower, "braxell-\xC3\x89x");
    EXPECT_FALSE(CStringUtil::ToLower("", lower));
    EXPECT_EQ(lower, "");
}

}  // namespace
