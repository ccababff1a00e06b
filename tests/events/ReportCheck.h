#pragma once

#include <json/value.h>

#include <string>

namespace sgtest {

// The JSON text parsed back; fails the current test when it is not valid JSON.
Json::Value ParseJson(const std::string& text);
// Strict UTF-8: no stray continuation bytes, overlong forms, surrogates or values past U+10FFFF.
bool IsValidUtf8(const std::string& text);

}  // namespace sgtest
