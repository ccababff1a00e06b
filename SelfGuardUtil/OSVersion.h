#pragma once

#include <string>

#include "state/Export.h"

// The running kernel's identity, read from uname on every call. Results are booleans only;
// nothing here logs.
class SG_EXPORT OSVersion {
public:
    // The release text, e.g. "5.10.134-13.x86_64"; true when it is non-empty.
    static bool GetKernelRelease(std::string& release);
    // The machine field names x86_64.
    static bool Isx86_64();
    // The first two "."-separated numbers of the release (5 and 10); false with fewer parts.
    static bool GetKernelVersion(int& major, int& minor);
    // The leading run of digits and dots of the release ("5.10.134").
    static bool GetKernelVersion(std::string& version);
    // The leading digits after the first "-" of the release ("1160" of 3.10.0-1160.el7).
    static bool GetReviseVersion(std::string& revision);
};
