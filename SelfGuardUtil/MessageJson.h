#pragma once

#include <json/value.h>

#include <string>

// Reads a message body with jsoncpp, comments allowed; true when it holds a JSON object.
bool ParseJsonObjectMessage(const std::string& text, Json::Value& root) noexcept;

// The member `key` of `object` when it is itself an object; null otherwise.
const Json::Value* FindJsonObject(const Json::Value& object, const std::string& key);
// The member `key` of `object`, of any type; null when `object` has none.
const Json::Value* FindJsonMember(const Json::Value& object, const std::string& key);
