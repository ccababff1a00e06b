#pragma once

#include <string>

class CMsgTransmit;

// Sends one message to the management server. Every message of the module goes out with the
// same priority and flags; reports that belong to no server request carry no trace id.
bool SendServerMessage(CMsgTransmit& channel, const std::string& name, const std::string& body,
                       const std::string& traceId = std::string());
