#pragma once

#include <string>

#include "ConsoleCredentials.h"

namespace console {

// Hands one command line to a running console's control socket and waits, within a bound, for
// its reply. The console must pass the checks of the credentials (on a Unix socket, running as
// root or as this process's uid; over TCP, TLS with a certificate of their authorities, and
// this client shows its own). False (with the reason as the reply) when the console cannot be
// reached, is refused, or does not answer in time. A line longer than a command may be gets the
// console's refusal without being sent.
bool AskConsole(const std::string& control, const zyn::ConsoleCredentials& credentials,
                const std::string& line, std::string& reply);

// True for a reply that reports success.
bool IsOkReply(const std::string& reply);

}  // namespace console
