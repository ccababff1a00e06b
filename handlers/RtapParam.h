#pragma once

#include <json/value.h>

#include <string>

#include "state/Export.h"

// Decodes a check task's Base64 parameter block and validates its command: `cmdType` always,
// and for "install" also `version` and the boolean `kernelGray`. Writes the outputs it
// reached; false when the block holds no command to queue.
SG_EXPORT bool ParseParamJsonMsg(const std::string& param, std::string& cmdType,
                                 std::string& version, bool& kernelGray);

// The member's text when it is a string; otherwise logs the missing key and returns "".
SG_EXPORT std::string GetStringFromJsonObj(const Json::Value& object, const std::string& key);
