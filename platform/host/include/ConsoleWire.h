#pragma once

// The wire between an agent's host and a console: newline-delimited JSON over a loopback socket,
// one object per message with its name, body, trace id and the channel it travels on.

#include <cstddef>
#include <string>

#include "ZynExport.h"

namespace zyn {

// Server messages go to the channel's handlers; local ones through the agent's hub.
enum class ConsoleChannel { SERVER, LOCAL };

struct ConsoleMessage {
    std::string name;
    std::string body;
    std::string traceId;
    ConsoleChannel channel = ConsoleChannel::SERVER;
};

// The longest line either side accepts; a longer one makes the stream unusable.
constexpr std::size_t kConsoleMaxLineBytes = 4u << 20;

// One JSON object on one line, line feed included.
ZYN_EXPORT std::string EncodeConsoleMessage(const ConsoleMessage& message);
// False unless `line` (without its line feed) holds an object with a non-empty string "name",
// string "body" and "traceId" where present, and a known "channel" where present.
ZYN_EXPORT bool DecodeConsoleMessage(const std::string& line, ConsoleMessage& message) noexcept;

// Cuts a byte stream into lines.
class ZYN_EXPORT CConsoleLineSplitter {
public:
    // False once a line has grown past kConsoleMaxLineBytes without its line feed.
    bool Append(const char* data, std::size_t size);
    // The next complete line, without its line feed (and without a carriage return before it).
    bool Next(std::string& line);

private:
    std::string m_strBuffer;
    std::size_t m_nOpenLength = 0;  // bytes of the line not yet ended
};

}  // namespace zyn
