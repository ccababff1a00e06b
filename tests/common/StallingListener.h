#pragma once

#include <string>

namespace sgtest {

// A loopback listener that takes connections into its backlog and never answers, so every
// request to it stalls until the client gives up or is stopped.
class StallingListener {
public:
    StallingListener();
    ~StallingListener();

    StallingListener(const StallingListener&) = delete;
    StallingListener& operator=(const StallingListener&) = delete;

    // 0 when no port could be had.
    int Port() const;
    // "http://127.0.0.1:<port>".
    std::string Origin() const;
    // Waits, bounded, for a client's connection; true once one waits in the backlog.
    bool WaitForConnection() const;
    // The waiting connection, accepted and kept open by the caller; -1 when none came in time.
    int Accept() const;
    // Closes every connection that waits, so the next one is a new client's.
    void DropConnections() const;

private:
    int m_nFd;
    int m_nPort;
};

}  // namespace sgtest
