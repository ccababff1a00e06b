#include "ebpf/SecGuardEbpfMgr.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "LibLoader.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "ToolUtil.h"

namespace {

constexpr char kLogSource[] = "SecGuardEbpfMgr";

constexpr char kLoaderLibraryName[] = "/libsecguard.so";
constexpr char kLoaderGetterSymbol[] = "get_ebpf_loader";
constexpr int kStartWaitAttempts = 10;
constexpr unsigned int kStartWaitMilliseconds = 1000;
constexpr char kStopFailureText[] = "stop ebpf work failure";
// What a path command yields when it never reaches the library.
constexpr int kPathCommandRefused = -3;
constexpr uint64_t kStatusOn = 1;
constexpr uint64_t kStatusOff = 0;

// The library must stay mapped for the rest of the process: its threads and the callback it
// holds outlive every caller. The list itself is never freed, so leak checkers still reach it.
bool KeepLoaded(std::unique_ptr<zyn::CLibLoader>& loader)
{
    static auto* const s_pLoaders = new std::vector<std::unique_ptr<zyn::CLibLoader>>();
    try {
        s_pLoaders->push_back(std::move(loader));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::unique_ptr<zyn::CLibLoader> CreateLibLoader(std::string& libraryPath)
{
    try {
        libraryPath = zyn::CToolUtil::GetApplicationDirPath() + kLoaderLibraryName;
        return std::make_unique<zyn::CLibLoader>(libraryPath);
    } catch (const std::exception&) {
        return nullptr;
    }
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
    : m_nKernelVersion(0), m_bSupported(false), m_pfnGetEbpfLoader(nullptr)
{
    GetKernelVersion(m_nKernelVersion, m_strKernelRelease);
}

CSecGuardEbpfMgr::~CSecGuardEbpfMgr() = default;

bool CSecGuardEbpfMgr::IsSupported() const
{
    return m_bSupported;
}

const ebpf_loader_ops* CSecGuardEbpfMgr::GetLoaderOps() const
{
    return m_pfnGetEbpfLoader != nullptr ? m_pfnGetEbpfLoader() : nullptr;
}

bool CSecGuardEbpfMgr::Init()
{
    if (!IsEbpfKernelValid()) {
        SG_LOG(SG_LOG_ERROR, "secguard ebpf not support:[%s]", m_strKernelRelease.c_str());
        return false;
    }
    m_bSupported = true;
    if (m_pfnGetEbpfLoader != nullptr) {
        return true;
    }
    std::string libraryPath;
    std::unique_ptr<zyn::CLibLoader> loader = CreateLibLoader(libraryPath);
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
    void* getter = loader->resolve(kLoaderGetterSymbol);
    if (getter == nullptr) {
        SG_LOG(SG_LOG_SEVERE, "resolve loader function getter: failure");
        return false;
    }
    if (!KeepLoaded(loader)) {
        SG_LOG(SG_LOG_SEVERE, "create ebpf loader failure");
        return false;
    }
    m_pfnGetEbpfLoader = reinterpret_cast<get_ebpf_loader_fn>(getter);
    if (const ebpf_loader_ops* ops = GetLoaderOps()) {
        ops->set_event_callback(&CSecGuardEbpfMgr::OnEbpfEvent);
    }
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
    if (GetLoaderOps() == nullptr) {
        SG_LOG(SG_LOG_ERROR, "not support for install");
        return false;
    }
    if (!StartEbpfThread(objectPath)) {
        SG_LOG(SG_LOG_SEVERE, "start ebpf work failure");
        return false;
    }
    for (int attempt = 0; attempt < kStartWaitAttempts; ++attempt) {
        const ebpf_loader_ops* ops = GetLoaderOps();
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

// A running program may still hold the object path it was given, so the path is replaced
// only while no program thread runs.
bool CSecGuardEbpfMgr::StartEbpfThread(const std::string& objectPath)
{
    if (IsThreadRunning()) {
        return false;
    }
    try {
        m_strObjectPath = objectPath;
        return startThread() == 1;
    } catch (const std::exception&) {
        return false;
    }
}

void CSecGuardEbpfMgr::run()
{
    SG_LOG(SG_LOG_INFO, "ebpf running");
    const ebpf_loader_ops* ops = GetLoaderOps();
    if (ops == nullptr) {
        SG_LOG(SG_LOG_ERROR, "not support for run");
        return;
    }
    const int result = ops->run(m_strObjectPath.c_str());
    SG_LOG(SG_LOG_INFO, "ebpf end: %d", result);
}

bool CSecGuardEbpfMgr::UninstallSecGuard(std::string& errorText)
{
    if (!m_bSupported) {
        SG_LOG(SG_LOG_INFO, "not support for uninstall");
        return true;
    }
    const ebpf_loader_ops* ops = GetLoaderOps();
    if (ops == nullptr) {
        SG_LOG(SG_LOG_ERROR, "secguard init failure. cannot uninstall");
        return true;
    }
    ops->stop();
    if (!waitForThreadFinish()) {
        try {
            errorText = kStopFailureText;
        } catch (const std::bad_alloc&) {
            errorText.clear();
        }
        SG_LOG(SG_LOG_SEVERE, "%s", kStopFailureText);
        return false;
    }
    return true;
}

bool CSecGuardEbpfMgr::IsLoaderRunning()
{
    const ebpf_loader_ops* ops = GetLoaderOps();
    if (ops == nullptr) {
        SG_LOG(SG_LOG_ERROR, "not support for checking running");
        return false;
    }
    return ops->is_running() != 0;
}

bool CSecGuardEbpfMgr::SetStatus(bool enable)
{
    const ebpf_loader_ops* ops = GetLoaderOps();
    if (ops == nullptr) {
        SG_LOG(SG_LOG_ERROR, "not support for set status");
        return false;
    }
    const uint64_t status = enable ? kStatusOn : kStatusOff;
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
    const ebpf_loader_ops* ops = GetLoaderOps();
    if (ops == nullptr) {
        SG_LOG(SG_LOG_ERROR, "not support for set path:%d", code);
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
