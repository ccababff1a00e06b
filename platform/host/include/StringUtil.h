#pragma once

#include <string>
#include <vector>

#include "ZynExport.h"

namespace zyn {

class ZYN_EXPORT CStringUtil {
public:
    // Valid UTF-8 passes unchanged; every byte outside a valid sequence becomes U+FFFD.
    static std::string s2s_utf8(const std::string& text);
    // Every occurrence of `from` replaced, left to right.
    static std::string stringReplace(const std::string& text, const std::string& from,
                                     const std::string& to);
    static bool stringEqual(const std::string& a, const std::string& b, bool ignoreCase);
    static bool StartWith(const std::string& text, const std::string& prefix, bool ignoreCase);
    // Without surrounding blanks, tabs, line feeds and carriage returns.
    static std::string stringTrimmed(const std::string& text);
    // Fields between separators; skipEmpty false keeps empty fields, but an empty text has none.
    static std::vector<std::string> StringSplit(const std::string& text,
                                                const std::string& separator, bool skipEmpty);
    // ASCII lower case; false for an empty text.
    static bool ToLower(const std::string& text, std::string& lower);
    // The leading number (0 when none); *ok tells whether the whole text was one number that
    // fits. Leading blanks and a sign are accepted.
    static long long StringToInt(const std::string& text, bool* ok, int base);
    static unsigned long long StringToUInt(const std::string& text, bool* ok, int base);
    static std::string IntToString(long long value, bool* ok, int base);
};

}  // namespace zyn
