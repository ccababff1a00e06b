#include "SecGuardLoader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "SecGuardControl.h"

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

// A stop with no run in progress is kept for the next run, which then ends as soon as it
// begins: a caller that stops and then joins the thread calling Run never waits for ever.
int CSecGuardLoader::Run(const char* objectPath)
{
    if (objectPath == nullptr) {
        return -EINVAL;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_phase == Phase::RUNNING) {
        return -EBUSY;
    }
    try {
        m_strObjectPath = objectPath;
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    m_phase = Phase::RUNNING;
    int status = 0;
    if (m_nStartOutcome == SECGUARD_TEST_START_FAILS) {
        status = m_nStartValue;
    } else {
        m_stopped.wait(lock, [this] { return m_bStopRequested; });
    }
    m_bStopRequested = false;
    m_phase = Phase::ENDED;
    return status;
}

int CSecGuardLoader::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nStopCount;
        m_bStopRequested = true;
    }
    m_stopped.notify_all();
    return 0;
}

int CSecGuardLoader::StartStatus()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nStartOutcome == SECGUARD_TEST_START_FAILS ? m_nStartValue : 0;
}

int CSecGuardLoader::IsRunning()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_phase == Phase::ENDED) {
        return 0;
    }
    switch (m_nStartOutcome) {
    case SECGUARD_TEST_START_RUNNING:
        return 1;
    case SECGUARD_TEST_START_AFTER_POLLS:
        if (m_nZeroPolls >= m_nStartValue) {
            return 1;
        }
        ++m_nZeroPolls;
        return 0;
    default:
        return 0;
    }
}

int CSecGuardLoader::Command(const ebpf_loader_cmd* cmd)
{
    if (cmd == nullptr) {
        return -EINVAL;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        m_commands.push_back(*cmd);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    return m_nCommandResult;
}

int CSecGuardLoader::SetStart(int outcome, int value)
{
    const bool known =
        outcome >= SECGUARD_TEST_START_RUNNING && outcome <= SECGUARD_TEST_START_NEVER;
    if (!known || (outcome == SECGUARD_TEST_START_FAILS && value >= 0)) {
        return -EINVAL;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_phase == Phase::RUNNING) {
        return -EBUSY;
    }
    m_nStartOutcome = outcome;
    m_nStartValue = value;
    m_nZeroPolls = 0;
    m_bStopRequested = false;
    m_phase = Phase::IDLE;
    return 0;
}

void CSecGuardLoader::SetCommandResult(int result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nCommandResult = result;
}

int CSecGuardLoader::DeliverEvent(const ebpf_loader_event* event)
{
    ebpf_loader_event_callback callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        callback = m_pfnCallback;
    }
    if (callback == nullptr) {
        return -ENOENT;
    }
    return callback(event);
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
