#pragma once

// Bounded waits on a console stream, shared by the agent's link, the console and its control
// client.

#include <string>

#include "ConsoleStream.h"
#include "ConsoleWire.h"
#include "ZynExport.h"

namespace zyn {

enum class StreamOpening { OPENED, REFUSED, TIMED_OUT, STOPPED };

// Opens the stream within the limit; a readable `stopFd` (-1: none) ends the wait at once.
// Unless it opened, `why` tells the peer and what was wrong.
ZYN_EXPORT StreamOpening OpenConsoleStream(IConsoleStream& stream, unsigned int timeoutMs,
                                           int stopFd, std::string& why);
// Writes all of `data` within the limit; false on error, time-out or a readable `stopFd` (-1:
// none); the stream may then hold part of the data and should be dropped.
ZYN_EXPORT bool WriteConsoleStream(IConsoleStream& stream, const std::string& data,
                                   unsigned int timeoutMs, int stopFd = -1);

enum class StreamLines { OPEN, ENDED, TOO_LONG };

// Hands everything that has arrived to the splitter.
ZYN_EXPORT StreamLines ReadConsoleLines(IConsoleStream& stream, CConsoleLineSplitter& splitter);

// The poll events a stream that answered `step` waits for.
ZYN_EXPORT short EventsFor(IConsoleStream::Step step);

}  // namespace zyn
