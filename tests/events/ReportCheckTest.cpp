#include "ReportCheck.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The UTF-8 check guards the report tests, so it must itself reject what it is meant to.
TEST(ReportCheckTest, Utf8CheckAcceptsOnlyWellFormedText)
{
    struct Utf8Case {
        std::string text;
        bool valid;
    };
    const Utf8Case cases[] = {
        {"", true},
        {"/opt/ostrum", true},
        {"gr\xC3\xBCn \xE6\xA3\x80 \xF0\x9F\x94\x92 \xEF\xBF\xBD", true},
        {"\x80", false},
        {"\xFF", false},
        {"a\xC3(", false},
        {"\xC0\xAF", false},
        {"\xE6\xA3", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
    };
    for (const Utf8Case& utf8Case : cases) {
        SCOPED_TRACE(utf8Case.text);
        EXPECT_EQ(sgtest::IsValidUtf8(utf8Case.text), utf8Case.valid);
    }
}

}  // namespace
