/*
 * Checks that string members are read by key from a parsed JSON object, and that other input gives
 * false and an empty text. Table rows are parsed and put to both functions, so the type check and
 * the value are compared for the same document and key.
 */
#include "handlers/JsonHelper.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

namespace {

rapidjson::Document Parsed(const std::string& text)
{
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    return document;
}

TEST(JsonHelper, StringMembersAreReadFromParsedObjectsOnly)
{
    const std::string object =
        R"({"name":"quorvane","empty":"","nul":"a\u0000b","number":7,"null":null,"list":["x"]})";
    // An empty string and a missing key both read as empty text; isString tells them apart. The
    // escaped NUL decodes into a three-byte value, and the six-byte key with a NUL inside must not
    // match name.
    struct {
        const char* name;
        std::string text;
        std::string key;
        bool isString;
        std::string value;
    } const cases[] = {
        {"a string", object, "name", true, "quorvane"},
        {"an empty string", object, "empty", true, ""},
        {"a string holding NUL", object, "nul", true, std::string("a\0b", 3)},
        {"a number", object, "number", false, ""},
        {"null", object, "null", false, ""},
        {"an array", object, "list", false, ""},
        {"a missing key", object, "missing", false, ""},
        {"a key cut at NUL", object, std::string("name\0x", 6), false, ""},
        {"a document that did not parse", R"({"name":"quorvane")", "name", false, ""},
        {"a null document", "null", "name", false, ""},
        {"an array document", R"([{"name":"quorvane"}])", "name", false, ""},
        {"a string document", R"("name")", "name", false, ""},
    };
    for (const auto& memberCase : cases) {
        SCOPED_TRACE(memberCase.name);
        const rapidjson::Document document = Parsed(memberCase.text);
        EXPECT_EQ(CJsonHelper::IsStringMember(document, memberCase.key), memberCase.isString);
        EXPECT_EQ(CJsonHelper::GetStringByKey(document, memberCase.key), memberCase.value);
    }
}

TEST(JsonHelper, UnparsedDocumentHasNoMembers)
{
    // A document that was never parsed holds null, not an object.
    const rapidjson::Document document;
    EXPECT_FALSE(CJsonHelper::IsStringMember(document, "name"));
    EXPECT_EQ(CJsonHelper::GetStringByKey(document, "name"), "");
}

}  // namespace
