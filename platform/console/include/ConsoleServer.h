#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "ConsoleCommands.h"
#include "ConsoleRecord.h"
#include "ConsoleSocket.h"
#include "ConsoleWire.h"
#include "UniqueFd.h"

namespace console {

// The management server's side for local runs, on one thread: it accepts agents, prints what
// they send for a person, records everything, and carries out commands typed on standard input
// or sent one at a time to its control socket (one line in, one reply out, then closed).
class CConsoleServer {
public:
    struct Options {
        std::string listen;        // where agents connect
        std::string control;       // where one-shot commands come in; empty: none
        std::string record;        // JSON-lines record; empty: none
        bool interactive = false;  // commands from standard input; its end stops the console
        std::FILE* out = stdout;   // what a person reads
    };

    explicit CConsoleServer(const Options& options);
    ~CConsoleServer();

    CConsoleServer(const CConsoleServer&) = delete;
    CConsoleServer& operator=(const CConsoleServer&) = delete;

    // False, with the reason, when a socket or the record cannot be opened.
    bool Start(std::string& error);
    // Serves until a quit command, the end of interactive input, or RequestStop.
    void Run();
    // Async-signal-safe; Run returns soon after.
    void RequestStop();

    // The addresses bound (a TCP port 0 filled in); valid after Start.
    std::string AgentAddress() const;
    std::string ControlAddress() const;

    // Carries out one command line; the reply ("ok: ..." or "error: ...", or the usage).
    std::string Execute(const std::string& line);

private:
    struct Peer {
        zyn::detail::CUniqueFd fd;
        zyn::CConsoleLineSplitter splitter;
    };
    using Peers = std::map<int, std::unique_ptr<Peer>>;

    bool Listen(const std::string& text, zyn::ConsoleAddress& bound, zyn::detail::CUniqueFd& fd,
                std::string& error);
    void AcceptAgent();
    void AcceptControl();
    // False when the peer's stream ended or broke.
    static bool ReadPeer(Peer& peer);
    void ServeAgent(int id);
    void ServeControl(int id);
    void ServeInput();
    std::string SendToAgents(const CommandOutcome& outcome);
    void DropAgent(int id, const char* why);
    void Say(const std::string& line);

    Options m_options;
    CConsoleRecord m_record;
    CConsoleCommands m_commands;
    zyn::detail::CUniqueFd m_stopEvent;
    zyn::detail::CUniqueFd m_agentListener;
    zyn::detail::CUniqueFd m_controlListener;
    zyn::ConsoleAddress m_agentAddress;
    zyn::ConsoleAddress m_controlAddress;
    Peers m_agents;
    Peers m_controls;
    Peer m_input;
    int m_nNextAgent = 1;
    int m_nNextControl = 1;
    bool m_bQuit = false;
};

}  // namespace console
