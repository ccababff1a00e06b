/*
 * Drives a non-blocking console stream through opening, writing and reading. Each step of the
 * stream reports that it is done, has failed, or needs the socket to become readable or writable.
 * Opening and writing wait for that and try again under one deadline for the whole operation,
 * while reading returns as soon as it would have to wait.
 */
#include "ConsoleStreamIo.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "ConsoleSocket.h"

namespace zyn {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

using Step = IConsoleStream::Step;

std::chrono::steady_clock::time_point DeadlineIn(unsigned int timeoutMs)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

// The step decides, not the operation: under TLS a write may have to wait for input, and a read
// for room to send.
short EventsFor(Step step)
{
    return step == Step::WANT_WRITE ? POLLOUT : POLLIN;
}

StreamOpening OpenConsoleStream(IConsoleStream& stream, unsigned int timeoutMs, int stopFd,
                                std::string& why)
{
    const auto deadline = DeadlineIn(timeoutMs);
    while (true) {
        const Step step = stream.Open();
        if (step == Step::DONE) {
            return StreamOpening::OPENED;
        }
        if (step == Step::FAILED) {
            why = stream.Refusal();
            return StreamOpening::REFUSED;
        }
        switch (WaitForConsoleSocket(stream.Fd(), EventsFor(step), deadline, stopFd)) {
            case SocketWait::READY:
                continue;
            case SocketWait::STOPPED:
                why = "stopped while the peer was checked";
                return StreamOpening::STOPPED;
            case SocketWait::TIMED_OUT:
                why = "the peer did not finish the TLS handshake within " +
                      std::to_string(timeoutMs) + " ms";
                return StreamOpening::TIMED_OUT;
            case SocketWait::FAILED:
            default:
                why = "waiting for the peer failed, error is " + std::to_string(errno);
                return StreamOpening::REFUSED;
        }
    }
}

bool WriteConsoleStream(IConsoleStream& stream, const std::string& data, unsigned int timeoutMs,
                        int stopFd)
{
    const auto deadline = DeadlineIn(timeoutMs);
    std::size_t sent = 0;
    while (sent < data.size()) {
        std::size_t moved = 0;
        const Step step = stream.Write(data.data() + sent, data.size() - sent, moved);
        sent += moved;
        // DONE may cover a part only: if 60 of 100 bytes moved, the next turn offers the remaining
        // 40.
        if (step == Step::DONE) {
            continue;
        }
        if (step == Step::FAILED || WaitForConsoleSocket(stream.Fd(), EventsFor(step), deadline,
                                                         stopFd) != SocketWait::READY) {
            // A failure, a timeout and a stop look alike here, and part of the data may be out
            // already, so the caller must not start another line on this stream.
            return false;
        }
    }
    return true;
}

StreamLines ReadConsoleLines(IConsoleStream& stream, CConsoleLineSplitter& splitter)
{
    char buffer[kReadChunk];
    while (true) {
        std::size_t moved = 0;
        const Step step = stream.Read(buffer, sizeof buffer, moved);
        if (step != Step::DONE) {
            // Lines completed before the end are left in the splitter for the caller to take.
            return step == Step::FAILED ? StreamLines::ENDED : StreamLines::OPEN;
        }
        if (!splitter.Append(buffer, moved)) {
            return StreamLines::TOO_LONG;
        }
    }
}

}  // namespace zyn
