/*
 * Keeps the console's record: a file of JSON lines, one for each message or connection event,
 * numbered in sequence. On construction the existing file is read back through ParseJson and Note
 * into a history, so that a restarted console continues its numbering and knows which numbered
 * messages it already holds. Message and Event then build a line, and Write appends it. The keys
 * written there are the ones Note reads, so the two sides must change together. An empty path
 * means no record is wanted, and writing then succeeds without doing anything.
 */
#include "ConsoleRecord.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>

#include "ConsoleCommands.h"
#include "FdIo.h"

namespace console {

namespace {

// O_APPEND puts each write at the current end of the file. Reading is needed as well, because
// EndLastLine looks at the last byte.
constexpr int kRecordFlags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
constexpr mode_t kRecordMode = 0644;
constexpr char kTimeFormat[] = "%Y-%m-%dT%H:%M:%S";
constexpr long kMicrosPerMilli = 1000;
constexpr char kEventDirection[] = "event";
constexpr char kOriginKey[] = "origin";
constexpr char kOriginSeqKey[] = "originSeq";

// Local time with milliseconds and no zone offset.
std::string Now()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char seconds[32];
    std::strftime(seconds, sizeof seconds, kTimeFormat, &local);
    char millis[32];
    // Integer division cuts to whole milliseconds, and the padding keeps three digits: 45678
    // microseconds give ".045".
    std::snprintf(millis, sizeof millis, ".%03ld", now.tv_usec / kMicrosPerMilli);
    return std::string(seconds) + millis;
}

// Edge: a call into jsoncpp, whose reader throws on a nesting beyond its limit.
bool ParseJson(const std::string& text, Json::Value& root) noexcept
{
    try {
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // A bare number or string can be valid JSON, but it is turned down: callers want an object
        // or an array.
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors) &&
               (root.isObject() || root.isArray());
    } catch (const std::exception&) {
        return false;
    }
}

// With an empty indentation jsoncpp writes the value without line breaks, and line feeds inside
// strings are escaped, so the one added here is the only one in the line.
std::string OneLine(const Json::Value& root)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, root) + "\n";
}

// What one line of an earlier record adds to its history; a line that is no record line (cut
// short by a crash, say) adds nothing.
void Note(const Json::Value& line, CConsoleRecord::History& history)
{
    if (!line.isObject()) {
        return;
    }
    // Keeps the highest number rather than the last one read. The type is tested first because a
    // missing key or a wrong type would otherwise be misread or throw.
    if (line["seq"].isUInt64() && line["seq"].asUInt64() > history.lastSeq) {
        history.lastSeq = line["seq"].asUInt64();
    }
    if (line["agent"].isInt() && line["agent"].asInt() > history.lastAgent) {
        history.lastAgent = line["agent"].asInt();
    }
    if (line[kOriginKey].isString() && line[kOriginSeqKey].isUInt64()) {
        // A new origin starts at 0 here. With 7 held, a line carrying 5 leaves 7 in place.
        uint64_t& held = history.originSeqs[line[kOriginKey].asString()];
        held = std::max<uint64_t>(held, line[kOriginSeqKey].asUInt64());
    }
    if (line["direction"] == CConsoleRecord::kOut && line["traceId"].isString()) {
        const unsigned int command = CConsoleCommands::CommandIndexOf(line["traceId"].asString());
        history.lastCommand = command > history.lastCommand ? command : history.lastCommand;
    }
}

// A file that does not exist yet or cannot be read gives an empty history, so numbering starts
// from the beginning.
CConsoleRecord::History ReadHistory(const std::string& path)
{
    CConsoleRecord::History history;
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) {
        Json::Value line;
        if (ParseJson(text, line)) {
            Note(line, history);
        }
    }
    return history;
}

// An earlier run that ended in the middle of a line leaves it unended: the next line starts
// on a line of its own.
void EndLastLine(int fd)
{
    // Starts as a line feed, so an unread byte cannot look like an unended line. An empty file or
    // a failed lseek also skips the write.
    char last = '\n';
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n') {
        static_cast<void>(zyn::detail::WriteFully(fd, "\n", 1));
    }
}

}  // namespace

// The sequence starts from the history, so m_history must be declared before m_nSeq: members are
// initialised in declaration order, not in the order listed here.
CConsoleRecord::CConsoleRecord(const std::string& path)
    : m_bWanted(!path.empty()),
      m_history(path.empty() ? History() : ReadHistory(path)),
      m_nFd(path.empty() ? -1 : ::open(path.c_str(), kRecordFlags, kRecordMode)),
      m_nSeq(m_history.lastSeq)
{
    if (m_nFd >= 0) {
        EndLastLine(m_nFd);
    }
}

CConsoleRecord::~CConsoleRecord()
{
    if (m_nFd >= 0) {
        ::close(m_nFd);
    }
}

// True as well when no record was asked for; false only when a wanted file could not be opened.
bool CConsoleRecord::Ready() const
{
    return !m_bWanted || m_nFd >= 0;
}

// Returns false when the line could not be written, which the server uses to withhold its
// acknowledgement. Without a record file it returns true.
bool CConsoleRecord::Message(const char* direction, int agent, const zyn::ConsoleMessage& message,
                             const std::string& shown, const zyn::ConsoleNumber& number)
{
    Json::Value line(Json::objectValue);
    // Counted up before the write: after a history ending at 41 the first line is 42. A failed
    // write uses up its number.
    line["seq"] = Json::UInt64(++m_nSeq);
    line["time"] = Now();
    line["direction"] = direction;
    line["agent"] = agent;
    line["name"] = message.name;
    line["body"] = message.body;
    line["traceId"] = message.traceId;
    line["channel"] = message.channel == zyn::ConsoleChannel::LOCAL ? "local" : "server";
    line["shown"] = shown;
    // Sequence number 0 marks an unnumbered message. For the others these two keys let the next
    // run recognise a message that is sent again.
    if (number.seq != 0) {
        line[kOriginKey] = number.origin;
        line[kOriginSeqKey] = Json::UInt64(number.seq);
    }
    Json::Value body;
    // The body stays in the line as text either way; the parsed form is added when it is an object
    // or an array.
    if (ParseJson(message.body, body)) {
        line["json"] = body;
    }
    return Write(OneLine(line));
}

void CConsoleRecord::Event(const std::string& event, int agent)
{
    Json::Value line(Json::objectValue);
    line["seq"] = Json::UInt64(++m_nSeq);
    line["time"] = Now();
    line["direction"] = kEventDirection;
    line["agent"] = agent;
    line["event"] = event;
    // A lost event is reported on stderr by Write and otherwise ignored, since no acknowledgement
    // depends on it.
    static_cast<void>(Write(OneLine(line)));
}

// One write per line on an append-only file, so a reader never sees half a line.
bool CConsoleRecord::Write(const std::string& line)
{
    if (m_nFd >= 0 && !zyn::detail::WriteFully(m_nFd, line.data(), line.size())) {
        std::fprintf(stderr, "console record: write failed, error is %d\n", errno);
        return false;
    }
    return true;
}

}  // namespace console
