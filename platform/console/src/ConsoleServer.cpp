#include "ConsoleServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "ConsoleFormat.h"

namespace console {

namespace {

using zyn::detail::CUniqueFd;

constexpr unsigned int kSendTimeoutMs = 2000;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr eventfd_t kStopSignal = 1;
constexpr char kOk[] = "ok: ";
constexpr char kError[] = "error: ";
constexpr char kNoAgent[] = "no agent connected";
constexpr char kClockFormat[] = "%H:%M:%S";

std::string Clock()
{
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, kClockFormat, &local);
    return text;
}

std::string AgentName(int id)
{
    return "agent " + std::to_string(id);
}

}  // namespace

CConsoleServer::CConsoleServer(const Options& options)
    : m_options(options),
      m_record(options.record),
      m_stopEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

CConsoleServer::~CConsoleServer() = default;

bool CConsoleServer::Start(std::string& error)
{
    if (!m_stopEvent.Valid()) {
        error = std::string("no stop event: ") + std::strerror(errno);
        return false;
    }
    if (!m_record.Ready()) {
        error = "cannot open the record " + m_options.record + ": " + std::strerror(errno);
        return false;
    }
    if (!Listen(m_options.listen, m_agentAddress, m_agentListener, error)) {
        return false;
    }
    return m_options.control.empty() ||
           Listen(m_options.control, m_controlAddress, m_controlListener, error);
}

bool CConsoleServer::Listen(const std::string& text, zyn::ConsoleAddress& bound, CUniqueFd& fd,
                            std::string& error)
{
    zyn::ConsoleAddress address;
    if (!zyn::ParseConsoleAddress(text, address)) {
        error = "not a console address: " + text;
        return false;
    }
    fd.Reset(zyn::ListenConsoleSocket(address));
    if (!fd.Valid() || !zyn::BoundConsoleAddress(fd.Get(), address, bound)) {
        error = "cannot listen on " + text + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string CConsoleServer::AgentAddress() const
{
    return zyn::FormatConsoleAddress(m_agentAddress);
}

std::string CConsoleServer::ControlAddress() const
{
    return zyn::FormatConsoleAddress(m_controlAddress);
}

void CConsoleServer::RequestStop()
{
    // Only an overflow of the counter fails the write; nothing is left to do about it here.
    static_cast<void>(eventfd_write(m_stopEvent.Get(), kStopSignal));
}

void CConsoleServer::Run()
{
    Say("listening for agents on " + AgentAddress() +
        (m_controlListener.Valid() ? ", commands on " + ControlAddress() : std::string()));
    while (!m_bQuit) {
        // Slots: stop, agents' listener, control listener, input, then the peers in map order.
        std::vector<pollfd> ready = {{m_stopEvent.Get(), POLLIN, 0},
                                     {m_agentListener.Get(), POLLIN, 0},
                                     {m_controlListener.Get(), POLLIN, 0},
                                     {m_options.interactive ? STDIN_FILENO : -1, POLLIN, 0}};
        std::vector<std::pair<Peers*, int>> owners;
        for (Peers* peers : {&m_agents, &m_controls}) {
            for (const auto& [id, peer] : *peers) {
                ready.push_back({peer->fd.Get(), POLLIN, 0});
                owners.emplace_back(peers, id);
            }
        }
        if (poll(ready.data(), ready.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Say(std::string("poll failed: ") + std::strerror(errno));
            return;
        }
        if (ready[0].revents != 0) {
            return;
        }
        if (ready[1].revents != 0) {
            AcceptAgent();
        }
        if (ready[2].revents != 0) {
            AcceptControl();
        }
        if (ready[3].revents != 0) {
            ServeInput();
        }
        for (std::size_t slot = 0; slot < owners.size(); ++slot) {
            if (ready[slot + 4].revents == 0) {
                continue;
            }
            const auto [peers, id] = owners[slot];
            // A command served earlier in this round may have dropped the peer.
            if (peers->count(id) == 0) {
                continue;
            }
            if (peers == &m_agents) {
                ServeAgent(id);
            } else {
                ServeControl(id);
            }
        }
    }
}

void CConsoleServer::AcceptAgent()
{
    CUniqueFd fd(zyn::AcceptConsoleSocket(m_agentListener.Get()));
    if (!fd.Valid()) {
        return;
    }
    const int id = m_nNextAgent++;
    auto peer = std::make_unique<Peer>();
    peer->fd.Reset(fd.Release());
    m_agents.emplace(id, std::move(peer));
    m_record.Event("connected", id);
    Say(AgentName(id) + " connected");
}

void CConsoleServer::AcceptControl()
{
    CUniqueFd fd(zyn::AcceptConsoleSocket(m_controlListener.Get()));
    if (!fd.Valid()) {
        return;
    }
    auto peer = std::make_unique<Peer>();
    peer->fd.Reset(fd.Release());
    m_controls.emplace(m_nNextControl++, std::move(peer));
}

bool CConsoleServer::ReadPeer(Peer& peer)
{
    char buffer[kReadChunk];
    while (true) {
        const ssize_t got = recv(peer.fd.Get(), buffer, sizeof buffer, 0);
        if (got > 0) {
            if (!peer.splitter.Append(buffer, static_cast<std::size_t>(got))) {
                return false;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void CConsoleServer::ServeAgent(int id)
{
    Peer& peer = *m_agents.at(id);
    const bool open = ReadPeer(peer);
    std::string line;
    while (peer.splitter.Next(line)) {
        zyn::ConsoleMessage message;
        if (!zyn::DecodeConsoleMessage(line, message)) {
            Say(AgentName(id) + " sent a line that is not a message");
            continue;
        }
        const std::string shown = DescribeMessage(message);
        m_record.Message(CConsoleRecord::kIn, id, message, shown);
        Say(AgentName(id) + "  " + shown);
    }
    if (!open) {
        DropAgent(id, "disconnected");
    }
}

void CConsoleServer::ServeControl(int id)
{
    Peer& peer = *m_controls.at(id);
    const bool open = ReadPeer(peer);
    std::string line;
    if (peer.splitter.Next(line)) {
        const std::string reply = Execute(line);
        // A client that does not read its reply in time only loses the reply.
        static_cast<void>(zyn::SendConsoleBytes(peer.fd.Get(), reply + "\n", kSendTimeoutMs));
        m_controls.erase(id);
        return;
    }
    if (!open) {
        m_controls.erase(id);
    }
}

void CConsoleServer::ServeInput()
{
    char buffer[kReadChunk];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
        return;
    }
    if (got <= 0 || !m_input.splitter.Append(buffer, static_cast<std::size_t>(got))) {
        m_bQuit = true;
        return;
    }
    std::string line;
    while (!m_bQuit && m_input.splitter.Next(line)) {
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        std::fputs((Execute(line) + "\n").c_str(), m_options.out);
        std::fflush(m_options.out);
    }
}

std::string CConsoleServer::Execute(const std::string& line)
{
    const CommandOutcome outcome = m_commands.Parse(line);
    switch (outcome.kind) {
        case CommandOutcome::SEND:
            return SendToAgents(outcome);
        case CommandOutcome::HELP:
            return CConsoleCommands::Usage();
        case CommandOutcome::AGENTS:
            return m_agents.empty() ? kError + std::string(kNoAgent)
                                    : kOk + std::to_string(m_agents.size()) + " agent(s) connected";
        case CommandOutcome::QUIT:
            m_bQuit = true;
            return kOk + std::string("stopping");
        case CommandOutcome::REFUSED:
        default:
            return kError + outcome.text;
    }
}

std::string CConsoleServer::SendToAgents(const CommandOutcome& outcome)
{
    if (m_agents.empty()) {
        Say("not sent, " + std::string(kNoAgent) + ": " + outcome.text);
        return kError + std::string(kNoAgent);
    }
    std::vector<int> broken;
    for (const zyn::ConsoleMessage& message : outcome.messages) {
        const std::string line = zyn::EncodeConsoleMessage(message);
        for (const auto& [id, peer] : m_agents) {
            if (zyn::SendConsoleBytes(peer->fd.Get(), line, kSendTimeoutMs)) {
                m_record.Message(CConsoleRecord::kOut, id, message, outcome.text);
            } else {
                broken.push_back(id);
            }
        }
    }
    const std::size_t reached = m_agents.size();
    for (int id : broken) {
        if (m_agents.count(id) != 0) {
            DropAgent(id, "dropped: it does not take messages");
        }
    }
    Say("-> " + outcome.text + " (" + outcome.messages.front().name + ")");
    if (!broken.empty()) {
        return kError + outcome.text + ": not every agent took it";
    }
    return kOk + outcome.text + " (" + std::to_string(reached) + " agent(s))";
}

void CConsoleServer::DropAgent(int id, const char* why)
{
    m_agents.erase(id);
    m_record.Event("disconnected", id);
    Say(AgentName(id) + " " + why);
}

void CConsoleServer::Say(const std::string& line)
{
    std::fputs((Clock() + " " + line + "\n").c_str(), m_options.out);
    std::fflush(m_options.out);
}

}  // namespace console
