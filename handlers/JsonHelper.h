#pragma once

#include <rapidjson/document.h>

#include <string>

#include "state/Export.h"

// Member lookups on a parsed RapidJSON document that never assert: a document that failed to
// parse, is null or is no object simply has no members.
class SG_EXPORT CJsonHelper {
public:
    // The member's text when it is a string; empty in every other case, silently.
    static std::string GetStringByKey(const rapidjson::Document& document, const std::string& key);
    // True when the member is there and is a string (possibly empty).
    static bool IsStringMember(const rapidjson::Document& document, const std::string& key);

private:
    static const rapidjson::Value* FindString(const rapidjson::Document& document,
                                              const std::string& key);
};
