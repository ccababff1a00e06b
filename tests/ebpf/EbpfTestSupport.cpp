/*
 * Lets the eBPF tests run without a real kernel program, by replacing uname and by steering a
 * loader library through control functions it exports. The fixture sets up a supported host and
 * copies the library into its own application directory; InitMgr then has the manager load that
 * copy, and LoaderControl looks up the same copy to set outcomes and read back what arrived. The
 * fake uname answers from globals that scoped objects save and restore. On teardown the manager
 * stops before the overrides are removed.
 */
#include "EbpfTestSupport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "HostTestControl.h"
#include "SecGuardControl.h"
#include "ebpf/SecGuardEbpfMgr.h"

namespace sgtest {

namespace {

// Globals because FakeUname is installed as a plain function pointer and has no object to read
// from.
std::string s_fakeRelease;
bool s_bFakeUnameOk = true;
std::string s_fakeMachine;

int FakeUname(struct utsname* name)
{
    // Follows the real call's contract: -1 with errno set, and the buffer left untouched.
    if (!s_bFakeUnameOk) {
        errno = EFAULT;
        return -1;
    }
    std::memset(name, 0, sizeof(*name));
    std::snprintf(name->sysname, sizeof(name->sysname), "%s", "Linux");
    // snprintf cuts a release that is too long for the field and still terminates it.
    std::snprintf(name->release, sizeof(name->release), "%s", s_fakeRelease.c_str());
    std::snprintf(name->machine, sizeof(name->machine), "%s", s_fakeMachine.c_str());
    return 0;
}

}  // namespace

// The previous values are copied in the initialiser list, before the body overwrites them, so
// these objects can be nested. The call table is taken as it stands and only uname is replaced,
// which keeps other overrides in force.
ScopedKernelRelease::ScopedKernelRelease(const std::string& release, bool ok,
                                         const std::string& machine)
    : m_previousRelease(s_fakeRelease),
      m_bPreviousOk(s_bFakeUnameOk),
      m_previousMachine(s_fakeMachine)
{
    s_fakeRelease = release;
    s_bFakeUnameOk = ok;
    s_fakeMachine = machine;
    KernelCalls calls = GetKernelCalls();
    calls.pfnUname = FakeUname;
    m_previous = SetKernelCalls(calls);
}

// Restores what the constructor found, so nested objects must go in reverse order of creation, as
// scopes ensure.
ScopedKernelRelease::~ScopedKernelRelease()
{
    SetKernelCalls(m_previous);
    s_fakeRelease = m_previousRelease;
    s_bFakeUnameOk = m_bPreviousOk;
    s_fakeMachine = m_previousMachine;
}

LoaderAppDir::LoaderAppDir(const std::string& libraryFile)
{
    if (libraryFile.empty()) {
        return;
    }
    // With an error code the copy does not throw; a failure is reported with its cause and the
    // test goes on.
    std::error_code error;
    std::filesystem::copy_file(std::string(SG_TEST_LIB_DIR) + "/" + libraryFile, LibraryPath(),
                               error);
    EXPECT_FALSE(error) << "copy " << libraryFile << ": " << error.message();
}

std::string LoaderAppDir::LibraryPath() const
{
    return m_dir / kLoaderLibrary;
}

ScopedEbpfMgr::ScopedEbpfMgr() : m_pMgr(CSingleton<CSecGuardEbpfMgr>::NewInstance()) {}

ScopedEbpfMgr::~ScopedEbpfMgr()
{
    // The program has to be stopped while the instance still exists.
    m_pMgr->Uninit();
    CSingleton<CSecGuardEbpfMgr>::RemoveInstance();
}

// RTLD_NOLOAD never loads the file: it yields a handle only if the library is already in the
// process, and null otherwise. A successful call adds a reference, which the destructor gives
// back, so a living LoaderControl also keeps the library mapped.
LoaderControl::LoaderControl(const std::string& libraryPath)
    : m_pHandle(dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD))
{
}

LoaderControl::~LoaderControl()
{
    if (m_pHandle != nullptr) {
        dlclose(m_pHandle);
    }
}

template <typename Function>
Function LoaderControl::Symbol(const char* name) const
{
    // A library that is not loaded and a symbol that is missing end alike: a recorded test failure
    // and a null result, which callers must check.
    void* symbol = m_pHandle != nullptr ? dlsym(m_pHandle, name) : nullptr;
    if (symbol == nullptr) {
        ADD_FAILURE() << "loader control " << name << " not reachable";
        return nullptr;
    }
    return reinterpret_cast<Function>(symbol);
}

const ebpf_loader_ops* LoaderControl::Ops() const
{
    auto getLoader = Symbol<get_ebpf_loader_fn>("get_ebpf_loader");
    return getLoader != nullptr ? getLoader() : nullptr;
}

void LoaderControl::SetStart(int outcome, int value) const
{
    // decltype only takes the function's type from its declaration, so the test binary need not
    // link the symbol.
    if (auto setStart = Symbol<decltype(&secguard_test_set_start)>("secguard_test_set_start")) {
        EXPECT_EQ(setStart(outcome, value), 0);
    }
}

void LoaderControl::SetCommandResult(int result) const
{
    if (auto set = Symbol<decltype(&secguard_test_set_command_result)>(
            "secguard_test_set_command_result")) {
        set(result);
    }
}

void LoaderControl::SetStopIgnored(bool ignored) const
{
    if (auto set =
            Symbol<decltype(&secguard_test_set_stop_ignored)>("secguard_test_set_stop_ignored")) {
        set(ignored ? 1 : 0);
    }
}

int LoaderControl::Queue(const std::vector<ebpf_loader_event>& events) const
{
    auto queue = Symbol<decltype(&secguard_test_queue_events)>("secguard_test_queue_events");
    return queue != nullptr ? queue(events.data(), events.size()) : -ENOSYS;
}

int LoaderControl::Deliver(const ebpf_loader_event& event) const
{
    auto deliver = Symbol<decltype(&secguard_test_deliver_event)>("secguard_test_deliver_event");
    return deliver != nullptr ? deliver(&event) : -ENOSYS;
}

std::vector<ebpf_loader_cmd> LoaderControl::Commands() const
{
    std::vector<ebpf_loader_cmd> commands;
    auto count = Symbol<decltype(&secguard_test_command_count)>("secguard_test_command_count");
    auto get = Symbol<decltype(&secguard_test_get_command)>("secguard_test_get_command");
    if (count == nullptr || get == nullptr) {
        return commands;
    }
    commands.resize(count());
    for (std::size_t index = 0; index < commands.size(); ++index) {
        EXPECT_EQ(get(index, &commands[index]), 0);
    }
    return commands;
}

std::string LoaderControl::ObjectPath() const
{
    auto objectPath = Symbol<decltype(&secguard_test_object_path)>("secguard_test_object_path");
    if (objectPath == nullptr) {
        return std::string();
    }
    // The first call asks only for the length. The second passes one byte more, for the
    // terminator, which fits because a string keeps room for it behind its characters.
    std::string path(objectPath(nullptr, 0), '\0');
    objectPath(path.data(), path.size() + 1);
    return path;
}

unsigned int LoaderControl::StopCount() const
{
    auto stopCount = Symbol<decltype(&secguard_test_stop_count)>("secguard_test_stop_count");
    return stopCount != nullptr ? stopCount() : 0;
}

EbpfMgrTest::EbpfMgrTest(const std::string& libraryFile)
    : m_release(kSupportedRelease), m_appDir(libraryFile)
{
    m_root.WriteFile("/sys/kernel/btf/vmlinux", "BTF");
    m_root.WriteFile(std::string("/boot/config-") + kSupportedRelease,
                     "CONFIG_BPF=y\nCONFIG_DEBUG_INFO_BTF=y\n");
    zyn::test::SetApplicationFilePath(m_appDir.Path() + "/Braxell");
}

EbpfMgrTest::~EbpfMgrTest()
{
    // A case that ended early must not leave behind a program that ignores the stop.
    const LoaderControl control = Control();
    // The manager is null when the test never called InitMgr, and the library may have been
    // refused or unloaded.
    if (m_pMgr && control.IsLoaded()) {
        control.SetStopIgnored(false);
    }
    // The program stops before the host's overrides go.
    m_pMgr.reset();
    zyn::test::ResetAll();
}

bool EbpfMgrTest::InitMgr()
{
    // Stored before Init runs, so Mgr() is usable even after a failed Init.
    m_pMgr = std::make_unique<ScopedEbpfMgr>();
    return (*m_pMgr)->Init();
}

void EbpfMgrTest::InstallRunning()
{
    // The outcome must be set before the install that is to meet it. A failed ASSERT leaves only
    // this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    Control().SetStart(SECGUARD_TEST_START_RUNNING, 0);
    ASSERT_TRUE(Mgr().InstallSecGuard(kObjectPath));
    ASSERT_TRUE(Mgr().IsLoaderRunning());
}

}  // namespace sgtest
