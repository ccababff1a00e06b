/*
 * Imitates a program run in memory, with no program loaded. Run stays in DeliverUntilStopped on
 * the caller's thread, sleeping on m_changed until QueueEvents or Stop wakes it. SetStart chooses
 * beforehand how the next run appears, and StartStatus, IsRunning and Command answer from that
 * choice. The state sits behind m_mutex, which is released around the event callback.
 */
#include "SecGuardLoader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "SecGuardControl.h"

namespace {

// Far beyond the time a started thread needs to reach run.
constexpr std::chrono::seconds kAnnouncedStartWait(5);

}  // namespace

CSecGuardLoader& CSecGuardLoader::Instance()
{
    static CSecGuardLoader* const s_pInstance = new CSecGuardLoader();
    return *s_pInstance;
}

int CSecGuardLoader::SetEventCallback(ebpf_loader_event_callback callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pfnCallback = callback;
    return 0;
}

int CSecGuardLoader::Run(const char* objectPath)
{
    if (objectPath == nullptr) {
        return -EINVAL;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bInRun) {
        return -EBUSY;
    }
    // Copied before m_bInRun is set, so running out of memory leaves the loader ready for another
    // Run.
    try {
        m_strObjectPath = objectPath;
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    m_bInRun = true;
    m_bStopRequested = false;
    m_bStartAnnounced = false;
    m_changed.notify_all();
    int status = 0;
    if (m_nStartOutcome == SECGUARD_TEST_START_FAILS) {
        // The mutex stays held on this path, so no other thread sees m_bInRun set for a failed
        // start.
        status = m_nStartValue;
    } else {
        DeliverUntilStopped(lock);
    }
    m_bInRun = false;
    // Events still queued when the run stops are dropped, not kept for the next run.
    m_pendingEvents.clear();
    return status;
}

void CSecGuardLoader::DeliverUntilStopped(std::unique_lock<std::mutex>& lock)
{
    for (;;) {
        m_changed.wait(lock, [this] { return m_bStopRequested || !m_pendingEvents.empty(); });
        // Checked before the queue is read, so a stop wins over events still waiting.
        if (m_bStopRequested) {
            return;
        }
        // A copy, since the entry leaves the queue and QueueEvents may change the queue while the
        // mutex is released.
        const ebpf_loader_event event = m_pendingEvents.front();
        m_pendingEvents.pop_front();
        const ebpf_loader_event_callback callback = m_pfnCallback;
        // The callback may call back into the library.
        lock.unlock();
        if (callback != nullptr) {
            callback(&event);
        }
        lock.lock();
    }
}

int CSecGuardLoader::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each call is counted, but one made outside a run or while stops are ignored leaves no
        // request behind.
        ++m_nStopCount;
        if (m_bInRun && !m_bStopIgnored) {
            m_bStopRequested = true;
        }
    }
    m_changed.notify_all();
    return 0;
}

int CSecGuardLoader::StartStatus()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Depends on the chosen outcome alone, so a failure is reported even before Run is called.
    return m_nStartOutcome == SECGUARD_TEST_START_FAILS ? m_nStartValue : 0;
}

// A poll made after a test announced a start but before that start reached run waits for it,
// so sleeps a test cuts short cannot outrun the program's thread.
int CSecGuardLoader::IsRunning()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bStartAnnounced &&
        !m_changed.wait_for(lock, kAnnouncedStartWait, [this] { return !m_bStartAnnounced; })) {
        // Given up after one full wait, so later polls answer without delay.
        m_bStartAnnounced = false;
    }
    // With a value of 2, two polls answer 0 and the third goes on to ProgramRuns.
    if (m_nStartOutcome == SECGUARD_TEST_START_AFTER_POLLS && m_nPolls < m_nStartValue) {
        ++m_nPolls;
        return 0;
    }
    return ProgramRuns() ? 1 : 0;
}

bool CSecGuardLoader::ProgramRuns() const
{
    if (!m_bInRun) {
        return false;
    }
    switch (m_nStartOutcome) {
        case SECGUARD_TEST_START_RUNNING:
            return true;
        case SECGUARD_TEST_START_AFTER_POLLS:
            // Command asks here too but counts no poll, so it gets -ESRCH until IsRunning has used
            // the polls up.
            return m_nPolls >= m_nStartValue;
        default:
            return false;
    }
}

int CSecGuardLoader::Command(const ebpf_loader_cmd* cmd)
{
    if (cmd == nullptr) {
        return -EINVAL;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        // Recorded before the run is checked, so commands refused with -ESRCH are counted too.
        m_commands.push_back(*cmd);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    // With no program there is nothing the command could change.
    return ProgramRuns() ? m_nCommandResult : -ESRCH;
}

int CSecGuardLoader::SetStart(int outcome, int value)
{
    const bool known =
        outcome >= SECGUARD_TEST_START_RUNNING && outcome <= SECGUARD_TEST_START_NEVER;
    if (!known || (outcome == SECGUARD_TEST_START_FAILS && value >= 0)) {
        return -EINVAL;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bInRun) {
        return -EBUSY;
    }
    m_nStartOutcome = outcome;
    m_nStartValue = value;
    m_nPolls = 0;
    m_bStartAnnounced = true;
    return 0;
}

void CSecGuardLoader::SetCommandResult(int result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nCommandResult = result;
}

void CSecGuardLoader::SetStopIgnored(bool ignored)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopIgnored = ignored;
}

int CSecGuardLoader::DeliverEvent(const ebpf_loader_event* event)
{
    ebpf_loader_event_callback callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken under the mutex but called without it, so the callback may call back into the
        // loader. No run is needed.
        callback = m_pfnCallback;
    }
    if (callback == nullptr) {
        return -ENOENT;
    }
    return callback(event);
}

int CSecGuardLoader::QueueEvents(const ebpf_loader_event* events, std::size_t count)
{
    if (events == nullptr && count > 0) {
        return -EINVAL;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bInRun) {
            return -ESRCH;
        }
        try {
            m_pendingEvents.insert(m_pendingEvents.end(), events, events + count);
        } catch (const std::bad_alloc&) {
            return -ENOMEM;
        }
    }
    m_changed.notify_all();
    return 0;
}

std::size_t CSecGuardLoader::CommandCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands.size();
}

int CSecGuardLoader::GetCommand(std::size_t index, ebpf_loader_cmd* out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (out == nullptr || index >= m_commands.size()) {
        return -ERANGE;
    }
    std::memcpy(out, &m_commands[index], sizeof(*out));
    return 0;
}

std::size_t CSecGuardLoader::ObjectPath(char* buffer, std::size_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (buffer != nullptr && size > 0) {
        // With a 20-character path and size 8, 7 characters and a zero are written and 20 is
        // returned, so a result of size or more means the path was cut.
        const std::size_t length = std::min(m_strObjectPath.size(), size - 1);
        std::memcpy(buffer, m_strObjectPath.data(), length);
        buffer[length] = '\0';
    }
    return m_strObjectPath.size();
}

unsigned int CSecGuardLoader::StopCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nStopCount;
}
