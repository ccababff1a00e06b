/*
 * Runs the management side as one poll loop on one thread: agents connect on one listener, control
 * clients on another, and commands may also come from standard input. Start must succeed before
 * Run. An accepted connection first waits among the openings while its handshake advances, and
 * then becomes an agent or a control peer, or is refused. Agent lines are decoded, recorded and
 * shown, and numbered ones are acknowledged after that. Commands from either source go through
 * Execute, which sends the resulting messages to the connected agents. Since nothing runs in
 * parallel, each blocking send has a time limit, and handlers may drop peers that the current
 * round still lists.
 */
#include "ConsoleServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "ConsoleFormat.h"
#include "ConsoleStreamIo.h"

namespace console {

namespace {

using zyn::IConsoleStream;
using zyn::detail::CUniqueFd;
using SteadyClock = std::chrono::steady_clock;

// Bounds one write to a peer. The loop serves nobody else meanwhile, so a peer that stops reading
// can hold it up for up to two seconds per write.
constexpr unsigned int kSendTimeoutMs = 2000;
// How long a connection may take over its handshake before ExpireOpenings gives it up.
constexpr std::chrono::milliseconds kOpenTimeout(2000);
constexpr std::size_t kInputChunk = 64 * 1024;
// Must equal the number of entries NextRound puts first in the poll list: stop event, agent
// listener, control listener, standard input. Run finds the openings' slots from here on.
constexpr std::size_t kFixedSlots = 4;
// Any nonzero value would do, since Run tests only that the event became readable; adding 0 would
// not wake it.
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

// A reply as it goes out: ended by one line feed (the help has one of its own).
std::string Ended(const std::string& reply)
{
    return !reply.empty() && reply.back() == '\n' ? reply : reply + "\n";
}

std::string AgentName(int id)
{
    return "agent " + std::to_string(id);
}

}  // namespace

// Several members start from the history m_record has read, so m_record must be declared before
// m_originSeqs and m_nNextAgent. Agent ids go on after the highest recorded one: with 4 in the
// record, the next agent is 5.
CConsoleServer::CConsoleServer(const Options& options)
    : m_options(options),
      m_record(options.record),
      m_originSeqs(m_record.Earlier().originSeqs),
      m_stopEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_nNextAgent(m_record.Earlier().lastAgent + 1)
{
    // A console started again on the same record goes on numbering where the last one left.
    m_commands.ContinueAfter(m_record.Earlier().lastCommand);
}

CConsoleServer::~CConsoleServer() = default;

// Opens what Run needs and fills error on failure. The record is checked before listening, so no
// agent can connect while a wanted record is unavailable. Without a control address there is no
// control listener.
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
    if (!Listen(m_options.listen, m_agentAddress, m_agentListener, m_agentTrust, error)) {
        return false;
    }
    return m_options.control.empty() ||
           Listen(m_options.control, m_controlAddress, m_controlListener, m_controlTrust, error);
}

// Turns an address text into a listening socket and its trust settings; bound receives the address
// the socket really has.
bool CConsoleServer::Listen(const std::string& text, zyn::ConsoleAddress& bound, CUniqueFd& fd,
                            zyn::CConsoleTrust& trust, std::string& error)
{
    zyn::ConsoleAddress address;
    if (!zyn::ParseConsoleAddress(text, address)) {
        error = "not a console address: " + text;
        return false;
    }
    std::string refused;
    // Comes before the socket is made, so that nobody can connect to a listener whose credentials
    // were refused.
    if (!trust.Init(address, zyn::ConsoleSide::ACCEPTING, m_options.credentials, refused)) {
        error = "cannot serve " + text + ": " + refused;
        return false;
    }
    fd.Reset(zyn::ListenConsoleSocket(address));
    if (fd.Valid() && zyn::BoundConsoleAddress(fd.Get(), address, bound)) {
        return true;
    }
    // Saved at once, because building the error text may change errno before it is compared below.
    const int failure = errno;
    error = "cannot listen on " + text + ": " + std::strerror(failure);
    if (failure == EPERM && address.kind == zyn::ConsoleAddress::UNIX) {
        error += " (its directory must belong to uid " + std::to_string(geteuid()) +
                 " and be closed to group and others)";
    }
    return false;
}

std::string CConsoleServer::AgentAddress() const
{
    return zyn::FormatConsoleAddress(m_agentAddress);
}

std::string CConsoleServer::ControlAddress() const
{
    return zyn::FormatConsoleAddress(m_controlAddress);
}

// Called from a signal handler, so it must stay a bare write. The event is not read back, so a
// request made before Run starts still ends its first poll.
void CConsoleServer::RequestStop()
{
    // Only an overflow of the counter fails the write; nothing is left to do about it here.
    static_cast<void>(eventfd_write(m_stopEvent.Get(), kStopSignal));
}

// Each round polls a fresh list and serves what is ready. It ends on the stop event, on a poll
// failure, or after the round in which m_bQuit was set.
void CConsoleServer::Run()
{
    Say("listening for agents on " + AgentAddress() +
        (m_controlListener.Valid() ? ", commands on " + ControlAddress() : std::string()));
    while (!m_bQuit) {
        Round round = NextRound();
        if (poll(round.ready.data(), round.ready.size(), NextDeadlineMs()) < 0) {
            // A signal handler interrupts poll. The next round then sees the stop event if the
            // handler raised it.
            if (errno == EINTR) {
                continue;
            }
            Say(std::string("poll failed: ") + std::strerror(errno));
            return;
        }
        // Checked first, so a stop request wins over other work that is ready in the same round.
        if (round.ready[0].revents != 0) {
            return;
        }
        if (round.ready[1].revents != 0) {
            Accept(PeerKind::AGENT);
        }
        if (round.ready[2].revents != 0) {
            Accept(PeerKind::CONTROL);
        }
        if (round.ready[3].revents != 0) {
            ServeInput();
        }
        // Slots follow the order in which NextRound filled the list. With two openings, they use
        // slots 4 and 5 and the peers start at 6. What Accept added in this round is in neither
        // list and waits for the next one.
        std::size_t slot = kFixedSlots;
        for (const int id : round.openings) {
            // The increment must happen for unready entries too, or the later slots would belong
            // to the wrong connection.
            if (round.ready[slot++].revents != 0) {
                Advance(id);
            }
        }
        // Must follow the loop above, since Advance looks its opening up with at() and would throw
        // for one already expired. An opening that finishes in this round is also admitted before
        // its deadline is looked at.
        ExpireOpenings();
        for (const auto& [peers, id] : round.peers) {
            // A command served earlier in this round may have dropped the peer.
            if (round.ready[slot++].revents == 0 || peers->count(id) == 0) {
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

// Builds the poll list together with the ids behind its entries. Ids are kept instead of pointers,
// because serving one entry may destroy another.
CConsoleServer::Round CConsoleServer::NextRound()
{
    Round round;
    // A descriptor of -1 is passed over by poll and reports no events, so standard input keeps its
    // slot even when it is not used.
    round.ready = {{m_stopEvent.Get(), POLLIN, 0},
                   {m_agentListener.Get(), POLLIN, 0},
                   {m_controlListener.Get(), POLLIN, 0},
                   {m_options.interactive ? STDIN_FILENO : -1, POLLIN, 0}};
    for (const auto& [id, opening] : m_openings) {
        round.ready.push_back({opening.stream->Fd(), opening.events, 0});
        round.openings.push_back(id);
    }
    for (Peers* peers : {&m_agents, &m_controls}) {
        for (const auto& [id, peer] : *peers) {
            round.ready.push_back({peer->stream->Fd(), POLLIN, 0});
            round.peers.emplace_back(peers, id);
        }
    }
    return round;
}

int CConsoleServer::NextDeadlineMs() const
{
    // No opening means no deadline, and -1 lets poll wait without a limit.
    if (m_openings.empty()) {
        return -1;
    }
    SteadyClock::time_point first = SteadyClock::time_point::max();
    for (const auto& [id, opening] : m_openings) {
        first = std::min(first, opening.deadline);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(first - SteadyClock::now());
    // Rounded up, so the round that wakes finds the opening expired.
    return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

// Takes one connection per round; poll reports the listener again while others are waiting.
void CConsoleServer::Accept(PeerKind kind)
{
    const CUniqueFd& listener = kind == PeerKind::AGENT ? m_agentListener : m_controlListener;
    const int fd = zyn::AcceptConsoleSocket(listener.Get());
    if (fd < 0) {
        return;
    }
    Opening opening;
    opening.kind = kind;
    opening.stream = (kind == PeerKind::AGENT ? m_agentTrust : m_controlTrust).Wrap(fd);
    opening.deadline = SteadyClock::now() + kOpenTimeout;
    const int id = m_nNextOpening++;
    m_openings.emplace(id, std::move(opening));
    // The first step is taken at once: it either finishes the opening or sets the events the next
    // poll has to wait for.
    Advance(id);
}

// Takes one handshake step. The opening stays while the stream wants to read or write more;
// otherwise it is removed and its stream is admitted or refused. The id must still be in
// m_openings.
void CConsoleServer::Advance(int id)
{
    Opening& opening = m_openings.at(id);
    const IConsoleStream::Step step = opening.stream->Open();
    if (step == IConsoleStream::Step::WANT_READ || step == IConsoleStream::Step::WANT_WRITE) {
        opening.events = zyn::EventsFor(step);
        return;
    }
    // Kind and stream are taken out before the erase, which ends the life of the opening the
    // reference points to. The stream must outlive it to give its refusal reason.
    const PeerKind kind = opening.kind;
    std::unique_ptr<IConsoleStream> stream = std::move(opening.stream);
    m_openings.erase(id);
    if (step == IConsoleStream::Step::DONE) {
        Admit(kind, std::move(stream));
    } else {
        Refuse(kind, stream->Refusal());
    }
}

void CConsoleServer::ExpireOpenings()
{
    const SteadyClock::time_point now = SteadyClock::now();
    for (auto it = m_openings.begin(); it != m_openings.end();) {
        if (it->second.deadline > now) {
            ++it;
            continue;
        }
        // Copied before the erase destroys the entry; erase then returns the next one to look at.
        const PeerKind kind = it->second.kind;
        it = m_openings.erase(it);
        Refuse(kind, "the TLS handshake did not finish in time");
    }
}

// Gives the stream an id of its kind and serves it straight away. A control client may already be
// gone when this returns.
void CConsoleServer::Admit(PeerKind kind, std::unique_ptr<IConsoleStream> stream)
{
    auto peer = std::make_unique<Peer>();
    peer->stream = std::move(stream);
    if (kind == PeerKind::CONTROL) {
        const int id = m_nNextControl++;
        m_controls.emplace(id, std::move(peer));
        ServeControl(id);
        return;
    }
    const int id = m_nNextAgent++;
    m_agents.emplace(id, std::move(peer));
    m_record.Event("connected", id);
    Say(AgentName(id) + " connected");
    // What came with the handshake is read now; the next poll sees only what follows.
    ServeAgent(id);
}

// The refused peer is already closed: it saw nothing of the protocol.
void CConsoleServer::Refuse(PeerKind kind, const std::string& why)
{
    Say(std::string(kind == PeerKind::AGENT ? "refused an agent: " : "refused a control client: ") +
        why);
}

// Reads what has come and handles the complete lines, even when the peer has closed meanwhile. The
// order is fixed: skip resent messages, record, mark as held, show, then acknowledge.
void CConsoleServer::ServeAgent(int id)
{
    Peer& peer = *m_agents.at(id);
    const zyn::StreamLines state = zyn::ReadConsoleLines(*peer.stream, peer.splitter);
    std::set<std::string> heard;
    std::string line;
    while (peer.splitter.Next(line)) {
        zyn::ConsoleMessage message;
        zyn::ConsoleNumber number;
        if (!zyn::DecodeConsoleMessage(line, message, number)) {
            Say(AgentName(id) + " sent a line that is not a message");
            continue;
        }
        if (IsResent(number, heard)) {
            continue;
        }
        const std::string shown = DescribeMessage(message);
        // A failed write drops the agent only for a numbered message. An unnumbered one is still
        // shown, as no acknowledgement is owed for it.
        if (!m_record.Message(CConsoleRecord::kIn, id, message, shown, number) && number.seq != 0) {
            // Unacknowledged, it comes again once the agent is back.
            DropAgent(id, "dropped: the record cannot be written");
            // DropAgent destroyed the peer, so the reference must not be used again.
            return;
        }
        Held(number);
        Say(AgentName(id) + "  " + shown);
    }
    // Comes before the state check, so that a peer which sent its last lines and closed is still
    // offered its acknowledgement. On false the agent is already dropped.
    if (!Acknowledge(id, heard)) {
        return;
    }
    if (state != zyn::StreamLines::OPEN) {
        DropAgent(
            id, state == zyn::StreamLines::TOO_LONG ? "dropped: a line too long" : "disconnected");
    }
}

// Tells whether a numbered message is already held. With 12 held for its origin, 9 and 12 are
// resent and 13 is new.
bool CConsoleServer::IsResent(const zyn::ConsoleNumber& number, std::set<std::string>& heard)
{
    if (number.seq == 0) {
        return false;
    }
    // Noted for resent messages too, so their origin is acknowledged again and the agent learns
    // that they arrived.
    heard.insert(number.origin);
    const auto held = m_originSeqs.find(number.origin);
    return held != m_originSeqs.end() && number.seq <= held->second;
}

void CConsoleServer::Held(const zyn::ConsoleNumber& number)
{
    if (number.seq != 0) {
        // Can overwrite without comparing: IsResent has already filtered out numbers not above the
        // held one.
        m_originSeqs[number.origin] = number.seq;
    }
}

// Only once the record holds them, so a console killed before that leaves them unacknowledged
// and the agent sends them again.
bool CConsoleServer::Acknowledge(int id, const std::set<std::string>& heard)
{
    for (const std::string& origin : heard) {
        const auto held = m_originSeqs.find(origin);
        if (held == m_originSeqs.end()) {
            continue;
        }
        zyn::ConsoleMessage ack;
        ack.name = zyn::kConsoleAckMsg;
        // One acknowledgement covers an origin up to the highest number held: after 5, 6 and 7 a
        // single one goes out with 7.
        const std::string line =
            zyn::EncodeConsoleMessage(ack, zyn::ConsoleNumber{origin, held->second});
        if (!zyn::WriteConsoleStream(*m_agents.at(id)->stream, line, kSendTimeoutMs)) {
            DropAgent(id, "dropped: it does not take messages");
            return false;
        }
    }
    return true;
}

// A control connection carries one command: the first complete line is executed and answered, and
// then the peer is erased. Until a line is complete, the client stays for another round.
void CConsoleServer::ServeControl(int id)
{
    Peer& peer = *m_controls.at(id);
    const zyn::StreamLines state = zyn::ReadConsoleLines(*peer.stream, peer.splitter);
    std::string line;
    if (peer.splitter.Next(line)) {
        Reply(peer, Execute(line));
        m_controls.erase(id);
        return;
    }
    if (state == zyn::StreamLines::TOO_LONG) {
        Reply(peer, kError + CConsoleCommands::TooLongText());
    }
    if (state != zyn::StreamLines::OPEN) {
        m_controls.erase(id);
    }
}

// A client that does not read its reply in time only loses the reply.
void CConsoleServer::Reply(Peer& peer, const std::string& reply)
{
    static_cast<void>(zyn::WriteConsoleStream(*peer.stream, Ended(reply), kSendTimeoutMs));
}

void CConsoleServer::ServeInput()
{
    char buffer[kInputChunk];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
        return;
    }
    // End of input or a read error stops the whole console, not just the reading of commands.
    if (got <= 0) {
        m_bQuit = true;
        return;
    }
    const char* data = buffer;
    std::size_t size = static_cast<std::size_t>(got);
    // The rest of a line too long to keep is passed over up to its end.
    if (m_bSkippingLine) {
        const char* end = static_cast<const char*>(std::memchr(data, '\n', size));
        if (end == nullptr) {
            return;
        }
        m_bSkippingLine = false;
        // Drops the rest of the long line including its line feed: of 10 bytes with the line feed
        // at offset 3, 4 are passed over and 6 remain.
        size -= static_cast<std::size_t>(end + 1 - data);
        data = end + 1;
    }
    if (!m_input.Append(data, size)) {
        Print(kError + CConsoleCommands::TooLongText());
        m_input = zyn::CConsoleLineSplitter();
        m_bSkippingLine = true;
        return;
    }
    std::string line;
    // The flag is tested again for each line, so commands typed after a quit in the same chunk are
    // not run.
    while (!m_bQuit && m_input.Next(line)) {
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        Print(Execute(line));
    }
}

void CConsoleServer::Print(const std::string& reply)
{
    std::fputs(Ended(reply).c_str(), m_options.out);
    std::fflush(m_options.out);
}

// Serves both standard input and control clients, and returns the reply text for the caller to
// deliver.
std::string CConsoleServer::Execute(const std::string& line)
{
    const CommandOutcome outcome = m_commands.Parse(line);
    switch (outcome.kind) {
        case CommandOutcome::SEND:
            return SendToAgents(outcome);
        case CommandOutcome::HELP:
            return outcome.text;
        case CommandOutcome::AGENTS:
            return m_agents.empty() ? kError + std::string(kNoAgent)
                                    : kOk + std::to_string(m_agents.size()) + " agent(s) connected";
        case CommandOutcome::QUIT:
            // Only sets the flag, so the reply can still be delivered before Run ends its loop.
            m_bQuit = true;
            return kOk + std::string("stopping");
        case CommandOutcome::REFUSED:
        default:
            return kError + outcome.text;
    }
}

// Sends the command's messages to the connected agents and reports failure if one of them did not
// take a message. The outcome must hold at least one message, as its first one is named in the log
// line.
std::string CConsoleServer::SendToAgents(const CommandOutcome& outcome)
{
    if (m_agents.empty()) {
        Say("not sent, " + std::string(kNoAgent) + ": " + outcome.text);
        return kError + std::string(kNoAgent);
    }
    // Agents that fail are collected and dropped later: erasing them here would invalidate the
    // loop over m_agents.
    std::vector<int> broken;
    for (const zyn::ConsoleMessage& message : outcome.messages) {
        const std::string line = zyn::EncodeConsoleMessage(message);
        for (const auto& [id, peer] : m_agents) {
            if (zyn::WriteConsoleStream(*peer->stream, line, kSendTimeoutMs)) {
                // Recorded after the write succeeded, so the record shows only what was handed
                // over.
                m_record.Message(CConsoleRecord::kOut, id, message, outcome.text);
            } else {
                broken.push_back(id);
            }
        }
    }
    const std::size_t reached = m_agents.size();
    for (int id : broken) {
        // An agent that failed on two messages is listed twice; the check keeps the second entry
        // from logging another disconnect.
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

// Destroys the peer and its stream, so callers must not touch a reference to it afterwards. The
// disconnect is then recorded and shown with the reason.
void CConsoleServer::DropAgent(int id, const char* why)
{
    m_agents.erase(id);
    m_record.Event("disconnected", id);
    Say(AgentName(id) + " " + why);
}

// Flushed at once, so a reader on a pipe sees the line when it happens and not when a buffer
// fills.
void CConsoleServer::Say(const std::string& line)
{
    std::fputs((Clock() + " " + line + "\n").c_str(), m_options.out);
    std::fflush(m_options.out);
}

}  // namespace console
