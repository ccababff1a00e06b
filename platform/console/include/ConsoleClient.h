#pragma once

#include <string>

namespace console {

// Hands one command line to a running console's control socket and waits, within a bound, for
// its reply. False (with the reason as the reply) when the console cannot be reached or does
// not answer in time.
bool AskConsole(const std::string& control, const std::string& line, std::string& reply);

// True for a reply that reports success.
bool IsOkReply(const std::string& reply);

}  // namespace console
