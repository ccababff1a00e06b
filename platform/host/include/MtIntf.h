#pragma once

#include <map>
#include <string>
#include <vector>

#include "ZynExport.h"

// A health source the monitor polls; it adds key/value pairs to report.
class ZYN_EXPORT IMtInfo {
public:
    virtual bool GetExceptionInfo(std::map<std::string, std::string>& info) = 0;

protected:
    ~IMtInfo() = default;
};

struct MtCounterRecord {
    std::string key;
    long long value = 0;
    bool flag1 = false;
    bool flag2 = false;
};

// One counter key as the monitor sums it up: the value recorded last and how often it was.
struct MtCounterTotal {
    long long lastValue = 0;
    unsigned long long times = 0;
};

// The host's monitor: named counters and registered health callbacks.
class ZYN_EXPORT CMtIntf {
public:
    static void AddExceptonInfo(const std::string& key, long long value, bool flag1, bool flag2);
    // Registering the same callback twice keeps one registration.
    static void RegMtInfoCallback(IMtInfo* callback);
    static void UnRegMtInfoCallback(IMtInfo* callback);

    // Host side: every counter recorded, in order; one health poll of all callbacks.
    static std::vector<MtCounterRecord> Counters();
    // Every key recorded since the start (or the last clear), as the health report shows it.
    static std::map<std::string, MtCounterTotal> CounterTotals();
    static void ClearCounters();
    static std::map<std::string, std::string> QueryExceptionInfo();
};
