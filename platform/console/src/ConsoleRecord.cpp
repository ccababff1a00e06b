#include "ConsoleRecord.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>

#include "FdIo.h"

namespace console {

namespace {

constexpr int kRecordFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
constexpr mode_t kRecordMode = 0644;
constexpr char kTimeFormat[] = "%Y-%m-%dT%H:%M:%S";
constexpr long kMicrosPerMilli = 1000;
constexpr char kEventDirection[] = "event";

std::string Now()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char seconds[32];
    std::strftime(seconds, sizeof seconds, kTimeFormat, &local);
    char millis[32];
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
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors) &&
               (root.isObject() || root.isArray());
    } catch (const std::exception&) {
        return false;
    }
}

std::string OneLine(const Json::Value& root)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, root) + "\n";
}

}  // namespace

CConsoleRecord::CConsoleRecord(const std::string& path)
    : m_bWanted(!path.empty()),
      m_nFd(path.empty() ? -1 : ::open(path.c_str(), kRecordFlags, kRecordMode))
{
}

CConsoleRecord::~CConsoleRecord()
{
    if (m_nFd >= 0) {
        ::close(m_nFd);
    }
}

bool CConsoleRecord::Ready() const
{
    return !m_bWanted || m_nFd >= 0;
}

void CConsoleRecord::Message(const char* direction, int agent, const zyn::ConsoleMessage& message,
                             const std::string& shown)
{
    Json::Value line(Json::objectValue);
    line["seq"] = Json::UInt64(++m_nSeq);
    line["time"] = Now();
    line["direction"] = direction;
    line["agent"] = agent;
    line["name"] = message.name;
    line["body"] = message.body;
    line["traceId"] = message.traceId;
    line["channel"] = message.channel == zyn::ConsoleChannel::LOCAL ? "local" : "server";
    line["shown"] = shown;
    Json::Value body;
    if (ParseJson(message.body, body)) {
        line["json"] = body;
    }
    Write(OneLine(line));
}

void CConsoleRecord::Event(const std::string& event, int agent)
{
    Json::Value line(Json::objectValue);
    line["seq"] = Json::UInt64(++m_nSeq);
    line["time"] = Now();
    line["direction"] = kEventDirection;
    line["agent"] = agent;
    line["event"] = event;
    Write(OneLine(line));
}

// One write per line on an append-only file, so a reader never sees half a line.
void CConsoleRecord::Write(const std::string& line)
{
    if (m_nFd >= 0 && !zyn::detail::WriteFully(m_nFd, line.data(), line.size())) {
        std::fprintf(stderr, "console record: write failed, error is %d\n", errno);
    }
}

}  // namespace console
