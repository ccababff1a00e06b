#pragma once

#include <cstdio>

namespace sgbench {

// Holds back what the process writes to standard error (the host logger writes every line
// there) while the figures are measured, in an unnamed file, so that the table stands alone.
class CHeldLog {
public:
    CHeldLog();
    ~CHeldLog();

    CHeldLog(const CHeldLog&) = delete;
    CHeldLog& operator=(const CHeldLog&) = delete;

    // Standard error is what it was again; what was held stays for Print.
    void Release();
    // What was held, after a heading.
    void Print(std::FILE* out) const;

private:
    int m_nSavedFd;
    int m_nHeldFd;
};

}  // namespace sgbench
