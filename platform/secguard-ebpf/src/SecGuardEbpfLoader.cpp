/*
 * Runs one eBPF program at a time and lets other threads stop it, command it and read its figures.
 * Run claims the single slot through BeginRun; RunProgram starts the program, publishes it once
 * the reader is open, and keeps the calling thread in the reader until delivery ends. Command
 * shares ownership of the published program, and Stop signals through an event descriptor. One
 * mutex guards the run state, while the counters are atomics. What Publish copies out outlives the
 * program, so GetStatus still answers after the run.
 */
#include "SecGuardEbpfLoader.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "EbpfEventReader.h"
#include "EbpfProgram.h"
#include "LoaderLog.h"

namespace {

constexpr char kLogSource[] = "SecGuardEbpfLoader";

// An eventfd takes writes of eight bytes and adds the value to its counter, so a count above zero
// makes it readable.
constexpr uint64_t kStopSignal = 1;
constexpr uint64_t kStatusOn = 1;
constexpr uint64_t kStatusOff = 0;
// The start status of a run that ended by an exception before its start was known.
constexpr int kRunAborted = -ECANCELED;

// Runs the action when the scope ends, however it ends.
template <typename Action>
class CScopeExit {
public:
    explicit CScopeExit(Action action) : m_action(std::move(action)) {}
    ~CScopeExit() { m_action(); }

    CScopeExit(const CScopeExit&) = delete;
    CScopeExit& operator=(const CScopeExit&) = delete;

private:
    Action m_action;
};

bool ReadStatus(const ebpf_loader_cmd& cmd, bool& enable)
{
    uint64_t value = 0;
    // A status has to be exactly eight bytes, and values other than 0 and 1 are refused, so 2 does
    // not count as on.
    if (cmd.data_len != sizeof(value)) {
        return false;
    }
    std::memcpy(&value, cmd.data, sizeof(value));
    enable = value == kStatusOn;
    return value == kStatusOn || value == kStatusOff;
}

// The text and its terminating zero fill exactly data_len bytes of data.
bool ReadPath(const ebpf_loader_cmd& cmd, std::string& path)
{
    if (cmd.data_len < 2 || cmd.data_len > sizeof(cmd.data)) {
        return false;
    }
    // For "/a" data_len is 3 and length 2, so the first zero has to sit at data[2]. A zero
    // earlier, later or nowhere in data is refused, and the lower bound of 2 rules out the empty
    // path.
    const auto length = static_cast<std::size_t>(cmd.data_len) - 1;
    const void* end = std::memchr(cmd.data, '\0', sizeof(cmd.data));
    if (end != cmd.data + length) {
        return false;
    }
    path.assign(reinterpret_cast<const char*>(cmd.data), length);
    return true;
}

struct PathCommand {
    uint32_t code;
    int (CEbpfProgram::*apply)(const std::string& path);
};

constexpr PathCommand kPathCommands[] = {
    {LOADER_CMD_ADD_SAFE_PATH, &CEbpfProgram::AddSafePath},
    {LOADER_CMD_REMOVE_SAFE_PATH, &CEbpfProgram::RemoveSafePath},
    {LOADER_CMD_ADD_SAFE_PROC, &CEbpfProgram::AddSafeProcess},
    {LOADER_CMD_REMOVE_SAFE_PROC, &CEbpfProgram::RemoveSafeProcess},
};

int ApplyCommand(CEbpfProgram& program, const ebpf_loader_cmd& cmd)
{
    if (cmd.cmd == LOADER_CMD_SET_STATUS) {
        bool enable = false;
        return ReadStatus(cmd, enable) ? program.SetStatus(enable) : -EINVAL;
    }
    for (const PathCommand& command : kPathCommands) {
        if (command.code == cmd.cmd) {
            std::string path;
            return ReadPath(cmd, path) ? (program.*command.apply)(path) : -EINVAL;
        }
    }
    return -EINVAL;
}

}  // namespace

CSecGuardEbpfLoader& CSecGuardEbpfLoader::Instance()
{
    static CSecGuardEbpfLoader* const s_pInstance = new CSecGuardEbpfLoader();
    return *s_pInstance;
}

int CSecGuardEbpfLoader::SetEventCallback(ebpf_loader_event_callback callback)
{
    m_callback = callback;
    return 0;
}

int CSecGuardEbpfLoader::Run(const char* objectPath)
{
    if (objectPath == nullptr) {
        return -EINVAL;
    }
    const int stopFd = BeginRun();
    if (stopFd < 0) {
        return stopFd;
    }
    int startStatus = kRunAborted;
    // Set up only after BeginRun succeeded, so a caller refused with -EBUSY cannot end the run of
    // another thread. It also covers an exception from RunProgram, including the conversion of
    // objectPath to a string.
    const CScopeExit endRun([this, &startStatus] { EndRun(startStatus); });
    return RunProgram(objectPath, stopFd, startStatus);
}

int CSecGuardEbpfLoader::BeginRun()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bInRun) {
        return -EBUSY;
    }
    // Non-blocking, since Stop writes to it while holding m_mutex. A fresh descriptor for each run
    // also means an old stop cannot end a new one.
    m_stopFd.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    m_nStartStatus = m_stopFd.Valid() ? 0 : -errno;
    if (m_nStartStatus != 0) {
        return m_nStartStatus;
    }
    m_bInRun = true;
    m_bHasRun = true;
    m_bRefusing = false;
    m_bNotesCalls = false;
    m_programIds.clear();
    m_strRecordPin.clear();
    m_figures.Reset();
    return m_stopFd.Get();
}

// The program goes after the lock is released: detaching it takes the kernel a while.
void CSecGuardEbpfLoader::EndRun(int startStatus)
{
    // Declared before the lock, so it is destroyed after it. It holds a program only when an
    // exception kept RunProgram from reaching Unpublish.
    std::shared_ptr<CEbpfProgram> program;
    std::lock_guard<std::mutex> lock(m_mutex);
    program = std::move(m_pProgram);
    m_nStartStatus = startStatus;
    m_stopFd.Close();
    m_bInRun = false;
}

// A stop that comes while the program loads is waiting in the descriptor when delivery begins.
int CSecGuardEbpfLoader::RunProgram(const std::string& objectPath, int stopFd, int& startStatus)
{
    const std::shared_ptr<CEbpfProgram> program = CEbpfProgram::Start(objectPath, startStatus);
    if (!program) {
        return startStatus;
    }
    CEbpfEventReader reader(*program, stopFd, m_figures, m_callback);
    startStatus = reader.Open();
    if (startStatus != 0) {
        SG_LOG(SG_LOG_ERROR, "ring buffer not opened: %s", std::strerror(-startStatus));
        return startStatus;
    }
    Publish(program);
    const int result = reader.Run();
    // The pin is left in place when delivery ended with an error.
    if (result == 0) {
        program->RemoveRecordPin();
    }
    // A command still under way releases the program when it is done.
    Unpublish();
    SG_LOG(SG_LOG_INFO, "ebpf program stopped: %llu records delivered, %llu dropped",
           static_cast<unsigned long long>(m_figures.delivered.load()),
           static_cast<unsigned long long>(m_figures.dropped.load()));
    return result;
}

void CSecGuardEbpfLoader::Publish(const std::shared_ptr<CEbpfProgram>& program)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pProgram = program;
    // Copied because GetStatus reports these after the program is gone.
    m_bRefusing = program->Refusing();
    m_bNotesCalls = program->NotesCalls();
    m_programIds = program->ProgramIds();
    m_strRecordPin = program->RecordPinPath();
}

void CSecGuardEbpfLoader::Unpublish()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // RunProgram still holds its own reference, so the program is not destroyed under the mutex.
    m_pProgram.reset();
}

std::shared_ptr<CEbpfProgram> CSecGuardEbpfLoader::CurrentProgram()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pProgram;
}

int CSecGuardEbpfLoader::Stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The mutex keeps EndRun from closing the descriptor between the check and the write. With no
    // run there is nothing to write and the call succeeds.
    if (m_bInRun && write(m_stopFd.Get(), &kStopSignal, sizeof(kStopSignal)) < 0) {
        return -errno;
    }
    return 0;
}

int CSecGuardEbpfLoader::StartStatus()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // BeginRun sets this to 0, so it reads 0 while the program is still loading; IsRunning tells
    // when it is up.
    return m_nStartStatus;
}

int CSecGuardEbpfLoader::IsRunning()
{
    return CurrentProgram() ? 1 : 0;
}

int CSecGuardEbpfLoader::Command(const ebpf_loader_cmd* cmd)
{
    if (cmd == nullptr) {
        return -EINVAL;
    }
    // The shared copy keeps the program alive for the command without holding m_mutex, so Stop is
    // not held up by it.
    const std::shared_ptr<CEbpfProgram> program = CurrentProgram();
    return program ? ApplyCommand(*program, *cmd) : -ESRCH;
}

int CSecGuardEbpfLoader::GetStatus(secguard_ebpf_status* status)
{
    if (status == nullptr) {
        return -EINVAL;
    }
    std::memset(status, 0, sizeof(*status));
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bHasRun) {
        return -ESRCH;
    }
    status->delivered = m_figures.delivered;
    status->dropped = m_figures.dropped;
    status->untracked = m_figures.untracked;
    status->refusing = m_bRefusing ? 1 : 0;
    status->map_changes = m_figures.mapChanges;
    status->notes_calls = m_bNotesCalls ? 1 : 0;
    // copy adds no terminating zero; the memset above and the byte held back provide it.
    m_strRecordPin.copy(status->records_pin, sizeof(status->records_pin) - 1);
    const std::size_t count =
        std::min<std::size_t>(m_programIds.size(), SECGUARD_EBPF_MAX_PROGRAMS);
    std::copy_n(m_programIds.begin(), count, status->program_ids);
    status->program_count = static_cast<uint32_t>(count);
    return 0;
}
