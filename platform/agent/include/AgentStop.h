#pragma once

namespace agent {

// The one request that ends the agent, whoever makes it: SIGTERM, a SIGINT that reaches the
// agent (the module swallows those sent with kill once protection is on), or the console's
// shutdown message.
class CAgentStop {
public:
    CAgentStop();
    ~CAgentStop();

    CAgentStop(const CAgentStop&) = delete;
    CAgentStop& operator=(const CAgentStop&) = delete;

    bool Ready() const { return m_nFd >= 0; }
    // Safe in a signal handler and on any thread.
    void Request() noexcept;
    // False as soon as a stop is requested (also one made before the call); true when the
    // whole time passed.
    bool WaitFor(int milliseconds);

    // Routes SIGTERM and SIGINT to this request and ignores SIGPIPE; one object per process.
    bool CatchStopSignals();

private:
    int m_nFd;
};

}  // namespace agent
