#pragma once

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ConsoleCommands.h"
#include "ConsoleCredentials.h"
#include "ConsoleRecord.h"
#include "ConsoleSocket.h"
#include "ConsoleStream.h"
#include "ConsoleTrust.h"
#include "ConsoleWire.h"
#include "UniqueFd.h"

namespace console {

// The management server's side for local runs, on one thread: it accepts agents, prints what
// they send for a person, records everything, and carries out commands typed on standard input
// or sent one at a time to its control socket (one line in, one reply out, then closed). Agents
// and control clients are admitted only when they pass the trust's checks (on a Unix socket,
// running as root or as the console's own uid; over TCP, TLS with a certificate of the
// credentials' authorities); a TLS handshake runs within the loop, bounded in time, so a slow
// peer holds up nobody. A numbered message is acknowledged once it is in the record, and one
// whose number the record already holds for its origin (sent again after a reconnect) is
// passed over, so each is recorded once.
class CConsoleServer {
public:
    struct Options {
        std::string listen;        // where agents connect
        std::string control;       // where one-shot commands come in; empty: none
        std::string record;        // JSON-lines record; empty: none
        bool interactive = false;  // commands from standard input; its end stops the console
        std::FILE* out = stdout;   // what a person reads
        // The authorities, certificate and key of the TLS listeners; a TCP address needs them.
        zyn::ConsoleCredentials credentials;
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
    enum class PeerKind { AGENT, CONTROL };
    struct Peer {
        std::unique_ptr<zyn::IConsoleStream> stream;
        zyn::CConsoleLineSplitter splitter;
    };
    using Peers = std::map<int, std::unique_ptr<Peer>>;
    // A connection whose peer is still being checked.
    struct Opening {
        PeerKind kind = PeerKind::AGENT;
        std::unique_ptr<zyn::IConsoleStream> stream;
        short events = 0;  // what its next step waits for
        std::chrono::steady_clock::time_point deadline;
    };
    // What one round of the loop waits for, slot by slot after the four fixed ones.
    struct Round {
        std::vector<pollfd> ready;
        std::vector<int> openings;
        std::vector<std::pair<Peers*, int>> peers;
    };

    bool Listen(const std::string& text, zyn::ConsoleAddress& bound, zyn::detail::CUniqueFd& fd,
                zyn::CConsoleTrust& trust, std::string& error);
    Round NextRound();
    // Milliseconds until the first opening runs out of time; -1 without one.
    int NextDeadlineMs() const;
    void Accept(PeerKind kind);
    void Advance(int id);
    void ExpireOpenings();
    void Admit(PeerKind kind, std::unique_ptr<zyn::IConsoleStream> stream);
    void Refuse(PeerKind kind, const std::string& why);
    void ServeAgent(int id);
    // True when the message's number was recorded already; `heard` collects the origins to
    // acknowledge.
    bool IsResent(const zyn::ConsoleNumber& number, std::set<std::string>& heard);
    // The message's number is in the record.
    void Held(const zyn::ConsoleNumber& number);
    // False when the agent does not take the acknowledgement (it is then dropped).
    bool Acknowledge(int id, const std::set<std::string>& heard);
    void ServeControl(int id);
    void ServeInput();
    void Reply(Peer& peer, const std::string& reply);
    // A reply to standard input, for the person who typed the command.
    void Print(const std::string& reply);
    std::string SendToAgents(const CommandOutcome& outcome);
    void DropAgent(int id, const char* why);
    void Say(const std::string& line);

    Options m_options;
    CConsoleRecord m_record;
    std::map<std::string, uint64_t> m_originSeqs;  // the highest recorded, by origin
    CConsoleCommands m_commands;
    zyn::detail::CUniqueFd m_stopEvent;
    zyn::detail::CUniqueFd m_agentListener;
    zyn::detail::CUniqueFd m_controlListener;
    zyn::CConsoleTrust m_agentTrust;
    zyn::CConsoleTrust m_controlTrust;
    zyn::ConsoleAddress m_agentAddress;
    zyn::ConsoleAddress m_controlAddress;
    std::map<int, Opening> m_openings;
    Peers m_agents;
    Peers m_controls;
    zyn::CConsoleLineSplitter m_input;
    int m_nNextOpening = 1;
    int m_nNextAgent;
    int m_nNextControl = 1;
    bool m_bQuit = false;
    // Standard input is in a line too long to keep, passed over up to its end.
    bool m_bSkippingLine = false;
};

}  // namespace console
