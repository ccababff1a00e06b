#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ZynExport.h"

namespace zyn {

enum ZynLogLevel : int {
    ZYN_LOG_SEVERE = 2,
    ZYN_LOG_ERROR = 3,
    ZYN_LOG_INFO = 4,
    ZYN_LOG_VERBOSE = 5,
};

// One log line as the logger emitted it; what a capture sink receives.
struct LogRecord {
    int level = 0;
    std::string file;
    int line = 0;
    std::string text;
};

// printf-style logger. Every line goes to standard error and, when a log file is set, is
// appended to it; captures (tests) receive a copy.
class ZYN_EXPORT CLogMessage {
public:
    CLogMessage();
    explicit CLogMessage(const std::string& logFilePath);
    ~CLogMessage();

    CLogMessage(const CLogMessage&) = delete;
    CLogMessage& operator=(const CLogMessage&) = delete;

    void log(int level, const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void WriteLogMessage(const std::string& text, int level);

    // Lines above this level are not written out; captures still receive them (default:
    // everything is written).
    static void SetMaxLevel(int level);

private:
    void Emit(const LogRecord& record);

    int m_nFd;
};

// Collects every line any logger emits while the object lives (tests).
class ZYN_EXPORT CLogCapture {
public:
    CLogCapture();
    ~CLogCapture();

    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    std::vector<LogRecord> Records() const;
    // True when some line's text contains `text` (at `level`, unless level is 0).
    bool Contains(const std::string& text, int level = 0) const;
    // True when a line from `source` at exactly `level` contains `text`.
    bool HasLine(const std::string& source, int level, const std::string& text) const;
    void Clear();

private:
    friend class CLogMessage;
    void Add(const LogRecord& record);

    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_records;
};

}  // namespace zyn
