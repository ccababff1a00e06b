/*
 * Turns log calls into records and writes them as lines to standard error and, when a file was
 * opened, to that file as well. Emit hands each record to the registered captures first and
 * compares it with the process-wide maximum level afterwards, so a capture also sees what is never
 * written. Loggers share the sinks, whose two locks are taken one after the other and never
 * nested.
 */
#include "LogMessage.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/time.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace zyn {

namespace {

// With O_APPEND each write lands at the current end, so several loggers can share a file without
// overwriting one another.
constexpr int kLogFileFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
constexpr mode_t kLogFileMode = 0640;
constexpr char kTimeFormat[] = "%Y-%m-%d %H:%M:%S";
constexpr std::size_t kTimeBufferSize = 32;
constexpr std::size_t kFirstFormatBufferSize = 512;
constexpr int kMicrosecondsPerMillisecond = 1000;

struct LevelName {
    int level;
    const char* name;
};

constexpr LevelName kLevelNames[] = {
    {ZYN_LOG_SEVERE, "SEVERE"},
    {ZYN_LOG_ERROR, "ERROR"},
    {ZYN_LOG_INFO, "INFO"},
    {ZYN_LOG_VERBOSE, "VERBOSE"},
};

// Lets every level through until SetMaxLevel lowers it; a larger number is dropped first.
std::atomic<int> s_nMaxLevel{INT_MAX};

// Never destroyed: a logger with static storage may still write while the process exits.
struct LogSinks {
    // Held over a whole line to both outputs, so lines from different threads do not mix.
    std::mutex writeMutex;
    // Guards the list and is held while captures are fed, so none can finish its destructor
    // half-way through an Add.
    std::mutex captureMutex;
    std::vector<CLogCapture*> captures;
};

LogSinks& Sinks()
{
    static LogSinks* sinks = new LogSinks();
    return *sinks;
}

// Keeps the caller's errno: a log line is often followed by a "last error is" text, which a
// failed write to a closed or full standard error would otherwise change.
class CErrnoKeeper {
public:
    CErrnoKeeper() : m_nErrno(errno) {}
    ~CErrnoKeeper() { errno = m_nErrno; }

    CErrnoKeeper(const CErrnoKeeper&) = delete;
    CErrnoKeeper& operator=(const CErrnoKeeper&) = delete;

private:
    int m_nErrno;
};

std::string LevelText(int level)
{
    for (const LevelName& entry : kLevelNames) {
        if (entry.level == level) {
            return entry.name;
        }
    }
    // A level outside the table is still logged, under its number.
    return std::to_string(level);
}

std::string TimeText()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char buffer[kTimeBufferSize] = {};
    std::strftime(buffer, sizeof(buffer), kTimeFormat, &local);
    char millis[kTimeBufferSize] = {};
    // Cuts rather than rounds: 45678 microseconds become 45, printed as ".045".
    std::snprintf(millis, sizeof(millis), ".%03ld", now.tv_usec / kMicrosecondsPerMillisecond);
    return std::string(buffer) + millis;
}

__attribute__((format(printf, 1, 0))) std::string FormatText(const char* format, va_list args)
{
    std::string text(kFirstFormatBufferSize, '\0');
    va_list copy;
    // The first pass uses up the list it is given, and a long text needs args intact for a second
    // pass.
    va_copy(copy, args);
    const int needed = std::vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    // On a formatting error the bare format is logged instead of nothing.
    if (needed < 0) {
        return format;
    }
    const auto length = static_cast<std::size_t>(needed);
    // The count leaves out the terminating zero: 511 characters fit in 512 bytes, while 512 need a
    // second pass into 513. The resize below then cuts the zero off.
    if (length >= text.size()) {
        text.assign(length + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
    }
    text.resize(length);
    return text;
}

void WriteAll(int fd, const std::string& data)
{
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t result = ::write(fd, data.data() + written, data.size() - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        // Any other failure gives up on the rest of the line without a report.
        if (result <= 0) {
            return;
        }
        written += static_cast<std::size_t>(result);
    }
}

}  // namespace

CLogMessage::CLogMessage() : m_nFd(-1) {}

CLogMessage::CLogMessage(const std::string& logFilePath) : m_nFd(-1)
{
    const CErrnoKeeper keeper;
    // When the open fails the descriptor stays negative and the logger goes on with standard error
    // alone.
    m_nFd = ::open(logFilePath.c_str(), kLogFileFlags, kLogFileMode);
}

CLogMessage::~CLogMessage()
{
    const CErrnoKeeper keeper;
    if (m_nFd >= 0) {
        ::close(m_nFd);
    }
}

void CLogMessage::log(int level, const char* file, int line, const char* format, ...)
{
    const CErrnoKeeper keeper;
    va_list args;
    va_start(args, format);
    LogRecord record{level, file != nullptr ? file : "", line,
                     format != nullptr ? FormatText(format, args) : ""};
    va_end(args);
    Emit(record);
}

void CLogMessage::WriteLogMessage(const std::string& text, int level)
{
    const CErrnoKeeper keeper;
    // The text is not run through the formatter, so percent signs stay as they are.
    Emit(LogRecord{level, "", 0, text});
}

void CLogMessage::SetMaxLevel(int level)
{
    s_nMaxLevel.store(level);
}

void CLogMessage::Emit(const LogRecord& record)
{
    LogSinks& sinks = Sinks();
    {
        std::lock_guard<std::mutex> lock(sinks.captureMutex);
        for (CLogCapture* capture : sinks.captures) {
            capture->Add(record);
        }
    }
    if (record.level > s_nMaxLevel.load()) {
        return;
    }
    const std::string line = TimeText() + " [" + LevelText(record.level) + "] [" + record.file +
                             ":" + std::to_string(record.line) + "] " + record.text + "\n";
    std::lock_guard<std::mutex> lock(sinks.writeMutex);
    WriteAll(STDERR_FILENO, line);
    if (m_nFd >= 0) {
        WriteAll(m_nFd, line);
    }
}

CLogCapture::CLogCapture()
{
    LogSinks& sinks = Sinks();
    std::lock_guard<std::mutex> lock(sinks.captureMutex);
    sinks.captures.push_back(this);
}

CLogCapture::~CLogCapture()
{
    LogSinks& sinks = Sinks();
    std::lock_guard<std::mutex> lock(sinks.captureMutex);
    sinks.captures.erase(std::remove(sinks.captures.begin(), sinks.captures.end(), this),
                         sinks.captures.end());
}

std::vector<LogRecord> CLogCapture::Records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

// Level 0 matches records of every level, and an empty text matches any record of the wanted
// level.
bool CLogCapture::Contains(const std::string& text, int level) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(m_records.begin(), m_records.end(), [&](const LogRecord& record) {
        return (level == 0 || record.level == level) && record.text.find(text) != std::string::npos;
    });
}

// The source must match in full, while the text only has to occur somewhere in the record.
bool CLogCapture::HasLine(const std::string& source, int level, const std::string& text) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(m_records.begin(), m_records.end(), [&](const LogRecord& record) {
        return record.file == source && record.level == level &&
               record.text.find(text) != std::string::npos;
    });
}

void CLogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
}

// Runs with the capture list's lock held by Emit; the reading methods take only m_mutex, so the
// two locks are not taken in the opposite order.
void CLogCapture::Add(const LogRecord& record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(record);
}

}  // namespace zyn
