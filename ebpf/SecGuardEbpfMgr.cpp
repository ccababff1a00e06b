#include "ebpf/SecGuardEbpfMgr.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "LibLoader.h"
#include "SelfGuardUtil/ProtectionStatus.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "ToolUtil.h"

namespace {

constexpr char kLogSource[] = "SecGuardEbpfMgr";

constexpr char kLoaderLibraryName[] = "/libsecguard.so";
constexpr char kLoaderGetterSymbol[] = "get_ebpf_loader";
constexpr int kThreadStarted = 1;
// The program thread reaches the library's run within this, unless the machine is stalled.
constexpr unsigned int kProgramStartWaitMilliseconds = 1000;
constexpr int kStartWaitAttempts = 10;
constexpr unsigned int kStartWaitMilliseconds = 1000;
// 30 x 100 ms: a loader that misses the stop fails the uninstall after 3 s.
constexpr int kStopWaitAttempts = 30;
constexpr unsigned int kStopWaitStepMilliseconds = 100;
constexpr char kStopFailureText[] = "stop ebpf work failure";
constexpr char kSetPathOperation[] = "set path:";
// What a path command yields when it never reaches the library.
constexpr int kPathCommandRefused = -3;

// The library must stay mapped for the rest of the process: its threads and the callback it
// holds outlive every caller. The list itself is never freed, so leak checkers still reach it.
void KeepLoaded(std::unique_ptr<zyn::CLibLoader> loader)
{
    static auto* const s_pLoaders = new std::vector<std::unique_ptr<zyn::CLibLoader>>();
    s_pLoaders->push_back(std::move(loader));
}

// Zero-filled, so no byte of the caller's stack reaches the library.
ebpf_loader_cmd MakeLoaderCommand(int code, uint64_t dataLength)
{
    ebpf_loader_cmd command;
    std::memset(&command, 0, sizeof(command));
    command.cmd = static_cast<uint32_t>(code);
    command.data_len = dataLength;
    command.reserved_word = 0;
    return command;
}

}  // namespace

CSecGuardEbpfMgr::CSecGuardEbpfMgr()
    : m_nKernelVersion(0),
      m_bSupported(false),
      m_pfnGetEbpfLoader(nullptr),
      m_ePhase(ProgramPhase::IDLE),
      m_bStopRequested(false)
{
    GetKernelVersion(m_nKernelVersion, m_strKernelRelease);
}

// The program thread uses this object's members until its run returns.
CSecGuardEbpfMgr::~CSecGuardEbpfMgr()
{
    waitForThreadFinish();
}

bool CSecGuardEbpfMgr::IsSupported() const
{
    return m_bSupported;
}

const ebpf_loader_ops* CSecGuardEbpfMgr::GetLoaderOps() const
{
    return m_pfnGetEbpfLoader != nullptr ? m_pfnGetEbpfLoader() : nullptr;
}

const ebpf_loader_ops* CSecGuardEbpfMgr::RequireLoader(const char* operation) const
{
    const ebpf_loader_ops* ops = GetLoaderOps();
    if (ops == nullptr) {
        SG_LOG(SG_LOG_ERROR, "not support for %s", operation);
    }
    return ops;
}

bool CSecGuardEbpfMgr::Init()
{
    if (!IsEbpfKernelValid()) {
        // A kernel without what eBPF protection needs is served by the kernel module: news.
        SG_LOG(SG_LOG_INFO, "secguard ebpf not support:[%s]", m_strKernelRelease.c_str());
        return false;
    }
    m_bSupported = true;
    if (m_pfnGetEbpfLoader != nullptr) {
        return true;
    }
    return LoadLoaderLibrary();
}

// Every failure releases the library again through the loader object.
bool CSecGuardEbpfMgr::LoadLoaderLibrary()
{
    const std::string libraryPath = zyn::CToolUtil::GetApplicationDirPath() + kLoaderLibraryName;
    std::unique_ptr<zyn::CLibLoader> loader(new (std::nothrow) zyn::CLibLoader(libraryPath));
    if (!loader) {
        SG_LOG(SG_LOG_SEVERE, "create ebpf loader failure");
        return false;
    }
    if (loader->isload()) {
        SG_LOG(SG_LOG_SEVERE, "[%s] loader already existed", libraryPath.c_str());
        return false;
    }
    if (!loader->load()) {
        SG_LOG(SG_LOG_SEVERE, "loader failure :%s %s", libraryPath.c_str(),
               loader->error().c_str());
        return false;
    }
    const auto getter = reinterpret_cast<get_ebpf_loader_fn>(loader->resolve(kLoaderGetterSymbol));
    if (getter == nullptr) {
        SG_LOG(SG_LOG_SEVERE, "resolve loader function getter: failure");
        return false;
    }
    const ebpf_loader_ops* ops = getter();
    if (ops == nullptr) {
        SG_LOG(SG_LOG_SEVERE, "get ebpf loader operations failure");
        return false;
    }
    KeepLoaded(std::move(loader));
    m_pfnGetEbpfLoader = getter;
    ops->set_event_callback(&CSecGuardEbpfMgr::OnEbpfEvent);
    return true;
}

bool CSecGuardEbpfMgr::Uninit()
{
    std::string ignored;
    UninstallSecGuard(ignored);
    return true;
}

bool CSecGuardEbpfMgr::InstallSecGuard(const std::string& objectPath)
{
    if (RequireLoader("install") == nullptr) {
        return false;
    }
    if (!StartEbpfThread(objectPath)) {
        SG_LOG(SG_LOG_SEVERE, "start ebpf work failure");
        return false;
    }
    WaitForProgramStart();
    for (int attempt = 0; attempt < kStartWaitAttempts; ++attempt) {
        const ebpf_loader_ops* ops = RequireLoader("install");
        if (ops == nullptr) {
            return false;
        }
        if (ops->is_running() != 0) {
            return true;
        }
        const int status = ops->start_status();
        if (status < 0) {
            SG_LOG(SG_LOG_SEVERE, "start ebpf failure: %d", status);
            return false;
        }
        zyn::CToolUtil::msleep(kStartWaitMilliseconds);
    }
    return true;
}

// A program that still runs may hold the object path it was given, so the path is replaced
// only once no thread is under way. The ended thread is joined under the lock, which it no
// longer takes, so that no uninstall can join the new one instead.
bool CSecGuardEbpfMgr::StartEbpfThread(const std::string& objectPath)
{
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        if (m_ePhase != ProgramPhase::IDLE || !waitForThreadFinish()) {
            return false;
        }
        m_strObjectPath = objectPath;
        m_ePhase = ProgramPhase::STARTING;
        m_bStopRequested = false;
    }
    if (startThread() == kThreadStarted) {
        return true;
    }
    EndProgramRun();
    return false;
}

// The first poll then asks the library about a run it already knows of.
void CSecGuardEbpfMgr::WaitForProgramStart()
{
    std::unique_lock<std::mutex> lock(m_runMutex);
    m_runChanged.wait_for(lock, std::chrono::milliseconds(kProgramStartWaitMilliseconds),
                          [this] { return m_ePhase != ProgramPhase::STARTING; });
}

// Edge: the program thread's entry, called by the host's thread base; nothing escapes.
void CSecGuardEbpfMgr::run() noexcept
{
    try {
        RunProgram();
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_SEVERE, "ebpf work failure: %s", error.what());
    } catch (...) {
        SG_LOG(SG_LOG_SEVERE, "ebpf work failure");
    }
    EndProgramRun();
}

void CSecGuardEbpfMgr::RunProgram()
{
    SG_LOG(SG_LOG_INFO, "ebpf running");
    const ebpf_loader_ops* ops = RequireLoader("run");
    if (ops == nullptr || !EnterProgramRun()) {
        return;
    }
    const int result = ops->run(m_strObjectPath.c_str());
    SG_LOG(SG_LOG_INFO, "ebpf end: %d", result);
}

bool CSecGuardEbpfMgr::EnterProgramRun()
{
    std::lock_guard<std::mutex> lock(m_runMutex);
    if (m_bStopRequested) {
        return false;
    }
    m_ePhase = ProgramPhase::IN_RUN;
    m_runChanged.notify_all();
    return true;
}

void CSecGuardEbpfMgr::EndProgramRun() noexcept
{
    std::lock_guard<std::mutex> lock(m_runMutex);
    m_ePhase = ProgramPhase::IDLE;
    m_runChanged.notify_all();
}

bool CSecGuardEbpfMgr::UninstallSecGuard(std::string& errorText)
{
    if (!m_bSupported) {
        SG_LOG(SG_LOG_INFO, "not support for uninstall");
        return true;
    }
    if (GetLoaderOps() == nullptr) {
        SG_LOG(SG_LOG_ERROR, "secguard init failure. cannot uninstall");
        return true;
    }
    if (!StopProgram()) {
        errorText = kStopFailureText;
        SG_LOG(SG_LOG_SEVERE, "%s", kStopFailureText);
        return false;
    }
    return true;
}

// A stop that reaches the library just before its run begins is lost, so it is repeated until
// the run ends or the wait is over. With no run under way nothing is sent: a loader that kept
// such a stop would end the next run as soon as it began.
bool CSecGuardEbpfMgr::StopProgram()
{
    for (int attempt = 0; attempt < kStopWaitAttempts; ++attempt) {
        if (RequestStop()) {
            if (const ebpf_loader_ops* ops = GetLoaderOps()) {
                ops->stop();
            }
        }
        if (WaitForProgramEnd(kStopWaitStepMilliseconds)) {
            return true;
        }
    }
    return false;
}

bool CSecGuardEbpfMgr::RequestStop()
{
    std::lock_guard<std::mutex> lock(m_runMutex);
    m_bStopRequested = true;
    return m_ePhase == ProgramPhase::IN_RUN;
}

// Joined under the lock, which the ended thread no longer takes, so that no install starts a
// new thread between the end and the join.
bool CSecGuardEbpfMgr::WaitForProgramEnd(unsigned int milliseconds)
{
    std::unique_lock<std::mutex> lock(m_runMutex);
    if (!m_runChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                               [this] { return m_ePhase == ProgramPhase::IDLE; })) {
        return false;
    }
    return waitForThreadFinish();
}

bool CSecGuardEbpfMgr::IsLoaderRunning()
{
    // A question, not a request: without a loader the answer is no, as on every host that
    // protects through the kernel module.
    const ebpf_loader_ops* ops = GetLoaderOps();
    if (ops == nullptr) {
        SG_LOG(SG_LOG_INFO, "not support for checking running");
        return false;
    }
    return ops->is_running() != 0;
}

bool CSecGuardEbpfMgr::SetStatus(bool enable)
{
    const ebpf_loader_ops* ops = RequireLoader("set status");
    if (ops == nullptr) {
        return false;
    }
    const auto status = static_cast<uint64_t>(ToProtectionStatus(enable));
    ebpf_loader_cmd command = MakeLoaderCommand(LOADER_CMD_SET_STATUS, sizeof(status));
    std::memcpy(command.data, &status, sizeof(status));
    const int result = ops->command(&command);
    SG_LOG(SG_LOG_INFO, "set state: %d", result);
    return result == 0;
}

bool CSecGuardEbpfMgr::SafePathAdd(const std::string& path)
{
    return SendLoaderPathCommand(LOADER_CMD_ADD_SAFE_PATH, path) == 0;
}

bool CSecGuardEbpfMgr::SafePathRemove(const std::string& path)
{
    return SendLoaderPathCommand(LOADER_CMD_REMOVE_SAFE_PATH, path) == 0;
}

bool CSecGuardEbpfMgr::SafeProcAdd(const std::string& path)
{
    return SendLoaderPathCommand(LOADER_CMD_ADD_SAFE_PROC, path) == 0;
}

bool CSecGuardEbpfMgr::SafeProcRemove(const std::string& path)
{
    return SendLoaderPathCommand(LOADER_CMD_REMOVE_SAFE_PROC, path) == 0;
}

int CSecGuardEbpfMgr::SendLoaderPathCommand(int code, const std::string& path)
{
    const std::string operation = kSetPathOperation + std::to_string(code);
    const ebpf_loader_ops* ops = RequireLoader(operation.c_str());
    if (ops == nullptr) {
        return kPathCommandRefused;
    }
    // The text and its terminating zero must fit the data field.
    if (path.size() >= EBPF_LOADER_CMD_DATA_LEN) {
        SG_LOG(SG_LOG_ERROR, "path length overflow:%llu",
               static_cast<unsigned long long>(path.size()));
        return kPathCommandRefused;
    }
    ebpf_loader_cmd command = MakeLoaderCommand(code, path.size() + 1);
    std::memcpy(command.data, path.c_str(), path.size() + 1);
    const int result = ops->command(&command);
    SG_LOG(SG_LOG_INFO, "io cmd:%d, r:%d, path:[%s]", code, result, path.c_str());
    return result;
}
