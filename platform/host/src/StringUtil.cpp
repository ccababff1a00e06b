/*
 * Text helpers that repair UTF-8, replace, compare, trim, split, lower-case and convert numbers in
 * both directions. Nothing is kept between calls. The number conversions report success through an
 * optional bool pointer, and a null pointer just drops the report. Both comparisons go through
 * SameText and both parsers through ConvertNumber, so a change in either helper reaches two public
 * methods. Case folding works byte by byte in the current C locale, so multi-byte UTF-8 letters
 * are not folded as letters.
 */
#include "StringUtil.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace zyn {
namespace {

constexpr char kBlanks[] = " \t\n\r";
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr int kMinBase = 2;
constexpr int kMaxBase = 36;
constexpr unsigned char kAsciiLimit = 0x80;
// Masking keeps the top two bits: 0xA9 & 0xC0 is 0x80, a continuation byte, while 0xC3 & 0xC0 is
// 0xC0 and is not.
constexpr unsigned char kContinuationMask = 0xC0;
constexpr unsigned char kContinuationTag = 0x80;

// Well-formed UTF-8 sequences by lead byte. The second byte's range excludes overlongs
// (E0, F0), surrogates (ED) and code points above U+10FFFF (F4); later bytes are plain
// continuation bytes.
struct Utf8Lead {
    unsigned char first;
    unsigned char last;
    std::size_t length;
    unsigned char secondMin;
    unsigned char secondMax;
};

// Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF have no row here, which is how ValidSequenceLength
// comes to reject them.
constexpr Utf8Lead kUtf8Leads[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

unsigned char ByteAt(const std::string& text, std::size_t index)
{
    return static_cast<unsigned char>(text[index]);
}

// Length of the valid sequence starting at `pos`, 0 when the byte there starts none.
std::size_t ValidSequenceLength(const std::string& text, std::size_t pos)
{
    // The caller guarantees pos < text.size(); the subtraction below also relies on it, as it
    // would wrap otherwise.
    const unsigned char lead = ByteAt(text, pos);
    if (lead < kAsciiLimit) {
        return 1;
    }
    for (const Utf8Lead& entry : kUtf8Leads) {
        if (lead < entry.first || lead > entry.last) {
            continue;
        }
        // A sequence cut off by the end of the text counts as invalid. The check must precede the
        // reads at pos + 1 and beyond.
        if (text.size() - pos < entry.length) {
            return 0;
        }
        const unsigned char second = ByteAt(text, pos + 1);
        // For E0 80 80 the second byte 0x80 is below 0xA0, so this overlong form is refused here
        // although 0x80 is a continuation byte.
        if (second < entry.secondMin || second > entry.secondMax) {
            return 0;
        }
        for (std::size_t i = 2; i < entry.length; ++i) {
            if ((ByteAt(text, pos + i) & kContinuationMask) != kContinuationTag) {
                return 0;
            }
        }
        return entry.length;
    }
    return 0;
}

char LowerChar(char c)
{
    // std::tolower is undefined for negative values other than EOF, and a plain char above 0x7F
    // may be negative, hence the cast.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Compares the first `length` characters of `a` with the whole of `b`. The size check keeps
// std::equal, which is given no end for `a`, from reading past it.
bool SameText(const std::string& a, std::size_t length, const std::string& b, bool ignoreCase)
{
    if (a.size() < length || b.size() != length) {
        return false;
    }
    return ignoreCase ? std::equal(b.begin(), b.end(), a.begin(),
                                   [](char x, char y) { return LowerChar(x) == LowerChar(y); })
                      : a.compare(0, length, b) == 0;
}

bool IsValidBase(int base)
{
    // Base 0 lets the strtoll family choose by prefix: "0x1F" is read as hexadecimal 31 and "017"
    // as octal 15.
    return base == 0 || (base >= kMinBase && base <= kMaxBase);
}

bool StartsWithMinus(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(kBlanks);
    return first != std::string::npos && text[first] == '-';
}

void SetOk(bool* ok, bool value)
{
    if (ok != nullptr) {
        *ok = value;
    }
}

// Runs a strtoll-style conversion and reports whether it consumed the whole, non-empty text
// without overflowing.
template <typename T, typename Convert>
T ConvertNumber(const std::string& text, bool* ok, int base, Convert convert)
{
    if (!IsValidBase(base)) {
        SetOk(ok, false);
        return 0;
    }
    char* end = nullptr;
    // A successful conversion leaves errno as it was, so an old ERANGE would otherwise be taken
    // for an overflow of this one.
    errno = 0;
    const T value = convert(text.c_str(), &end, base);
    // For "12a" the conversion stops at 'a', short of the end; for "" it never leaves the start.
    // Leading white space is accepted, trailing white space is not.
    const bool whole = end != text.c_str() && end == text.c_str() + text.size();
    SetOk(ok, whole && errno == 0);
    // The value is returned even when ok is false: 12 for "12a", or the type's limit on overflow.
    // Callers that pass no ok cannot tell these from real results.
    return value;
}

}  // namespace

std::string CStringUtil::s2s_utf8(const std::string& text)
{
    std::string result;
    // Only a starting size: each replaced byte grows to three, so the result can be longer than
    // the input.
    result.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t length = ValidSequenceLength(text, pos);
        if (length == 0) {
            result += kReplacement;
            // Stepping over one byte lets decoding resume at the next possible lead. E2 82 41
            // gives two replacement characters and then 'A', so the valid letter survives.
            ++pos;
        } else {
            result.append(text, pos, length);
            pos += length;
        }
    }
    return result;
}

std::string CStringUtil::stringReplace(const std::string& text, const std::string& from,
                                       const std::string& to)
{
    // An empty pattern is found at every position and would never move the search forward, so the
    // loop would not end.
    if (from.empty()) {
        return text;
    }
    std::string result;
    std::size_t start = 0;
    for (std::size_t hit = text.find(from); hit != std::string::npos;
         hit = text.find(from, start)) {
        result.append(text, start, hit - start);
        result += to;
        // The search goes on behind the match in the source text, so inserted text is never
        // scanned again: replacing "aa" with "a" in "aaa" gives "aa".
        start = hit + from.size();
    }
    result.append(text, start, std::string::npos);
    return result;
}

bool CStringUtil::stringEqual(const std::string& a, const std::string& b, bool ignoreCase)
{
    return a.size() == b.size() && SameText(a, a.size(), b, ignoreCase);
}

bool CStringUtil::StartWith(const std::string& text, const std::string& prefix, bool ignoreCase)
{
    // An empty prefix matches every text, the empty one included.
    return SameText(text, prefix.size(), prefix, ignoreCase);
}

std::string CStringUtil::stringTrimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(kBlanks);
    // Text made only of blanks has no first character to keep; without this exit, substr would be
    // called with npos and throw.
    if (first == std::string::npos) {
        return std::string();
    }
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::vector<std::string> CStringUtil::StringSplit(const std::string& text,
                                                  const std::string& separator, bool skipEmpty)
{
    std::vector<std::string> fields;
    // Empty text gives no fields at all, even when empty fields are kept.
    if (text.empty()) {
        return fields;
    }
    if (separator.empty()) {
        fields.push_back(text);
        return fields;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t hit = text.find(separator, start);
        const std::size_t end = hit == std::string::npos ? text.size() : hit;
        // "a,,b" split at "," gives "a", "", "b", or just "a", "b" with skipEmpty. A trailing
        // separator likewise yields one last empty field unless these are skipped.
        if (!skipEmpty || end > start) {
            fields.push_back(text.substr(start, end - start));
        }
        if (hit == std::string::npos) {
            return fields;
        }
        start = hit + separator.size();
    }
}

bool CStringUtil::ToLower(const std::string& text, std::string& lower)
{
    // The output must have its full size before transform writes through its iterator. Passing the
    // same string as input and output works, since the size then stays the same.
    lower.resize(text.size());
    std::transform(text.begin(), text.end(), lower.begin(), LowerChar);
    // Tells only whether there was any text, not whether a letter changed.
    return !text.empty();
}

long long CStringUtil::StringToInt(const std::string& text, bool* ok, int base)
{
    return ConvertNumber<long long>(text, ok, base, std::strtoll);
}

unsigned long long CStringUtil::StringToUInt(const std::string& text, bool* ok, int base)
{
    // strtoull would wrap a negative number around instead of refusing it.
    if (StartsWithMinus(text)) {
        // Every text with a leading minus is refused, "-0" too.
        SetOk(ok, false);
        return 0;
    }
    return ConvertNumber<unsigned long long>(text, ok, base, std::strtoull);
}

std::string CStringUtil::IntToString(long long value, bool* ok, int base)
{
    // Unlike parsing, base 0 is refused here, because there is no prefix to choose a base from.
    if (base < kMinBase || base > kMaxBase) {
        SetOk(ok, false);
        return std::string();
    }
    const bool negative = value < 0;
    // Negating through unsigned keeps the lowest value representable.
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    const unsigned long long radix = static_cast<unsigned long long>(base);
    std::string digits;
    // The body runs at least once, so zero becomes "0" and not an empty string.
    do {
        digits += kDigits[magnitude % radix];
        magnitude /= radix;
    } while (magnitude != 0);
    if (negative) {
        digits += '-';
    }
    // Digits were collected lowest first and the sign last: -255 in base 16 builds "ff-", which
    // reverses to "-ff".
    std::reverse(digits.begin(), digits.end());
    SetOk(ok, true);
    return digits;
}

}  // namespace zyn
