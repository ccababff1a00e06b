#pragma once

// The wire between an agent's host and a console: newline-delimited JSON over a loopback socket,
// one object per message with its name, body, trace id and the channel it travels on.

#include <cstddef>
#include <cstdint>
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

// What an agent's outbox sends carries the agent's origin and the message's number, the same
// each time it is sent again; empty and 0 on every other message.
struct ConsoleNumber {
    std::string origin;
    uint64_t seq = 0;
};

// The console's word, numbered with an origin and a number and sent on the connection the
// messages came over, that it holds every message of that origin up to that number.
constexpr char kConsoleAckMsg[] = "T_MSG_CONSOLE_ACK";

// The longest line either side accepts; a longer one makes the stream unusable.
constexpr std::size_t kConsoleMaxLineBytes = 4u << 20;

// One JSON object on one line, line feed included.
ZYN_EXPORT std::string EncodeConsoleMessage(const ConsoleMessage& message,
                                            const ConsoleNumber& number = ConsoleNumber());
// A line EncodeConsoleMessage made, with the origin (hex text) and number added, so a kept line
// goes out numbered without being encoded again.
ZYN_EXPORT std::string StampConsoleLine(const std::string& line, const std::string& origin,
                                        uint64_t seq);
// False unless `line` (without its line feed) holds an object with a non-empty string "name",
// string "body", "traceId" and "origin" where present, a known "channel" where present, and a
// "seq" above 0 where present.
ZYN_EXPORT bool DecodeConsoleMessage(const std::string& line, ConsoleMessage& message,
                                     ConsoleNumber& number) noexcept;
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
