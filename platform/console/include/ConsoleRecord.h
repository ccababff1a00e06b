#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ConsoleWire.h"

namespace console {

// The console's record for scripts and tests: one JSON object per line, appended and written
// through at once, numbered in order ("seq"). A message line holds "direction" ("in" from an
// agent, "out" to it), "agent", "name", "body", "traceId", "channel", "shown" (the line printed
// for a person) and, when the body is JSON, "json" (the body parsed). An event line holds
// "direction" "event", "agent" and "event".
class CConsoleRecord {
public:
    // Where an earlier run of the console left a record: a later run goes on from there.
    struct History {
        unsigned long long lastSeq = 0;
        int lastAgent = 0;
        unsigned int lastCommand = 0;  // the highest command index sent
        // The highest number recorded of each origin, so a message sent again is known.
        std::map<std::string, uint64_t> originSeqs;
    };

    // An empty path keeps no record. A record already there is read for its history and then
    // appended to.
    explicit CConsoleRecord(const std::string& path);
    ~CConsoleRecord();

    CConsoleRecord(const CConsoleRecord&) = delete;
    CConsoleRecord& operator=(const CConsoleRecord&) = delete;

    // False when a path was given and the file cannot be opened.
    bool Ready() const;
    const History& Earlier() const { return m_history; }
    // False when a record is kept and the line did not reach it.
    bool Message(const char* direction, int agent, const zyn::ConsoleMessage& message,
                 const std::string& shown, const zyn::ConsoleNumber& number = zyn::ConsoleNumber());
    void Event(const std::string& event, int agent);

    static constexpr char kIn[] = "in";
    static constexpr char kOut[] = "out";

private:
    bool Write(const std::string& line);

    bool m_bWanted;
    History m_history;
    int m_nFd;
    unsigned long long m_nSeq;
};

}  // namespace console
