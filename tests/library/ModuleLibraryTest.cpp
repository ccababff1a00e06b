#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Config.h"
#include "MsgTransmit.h"
#include "events/KernelEvent.h"

namespace {

constexpr char kModuleLibrary[] = SG_TEST_LIB_DIR "/libostrumSelfGuard.so";
constexpr char kEventMessage[] = "T_MSG_QUORVANE_EVENT";
constexpr char kClientVersion[] = "9.8.7.6";
// CDriverEventHandler::KernEventHandler(const kernel_event_ex*, bool), as the library exports
// it; a non-virtual member takes the object as its first argument.
constexpr char kKernEventHandlerSymbol[] =
    "_ZN19CDriverEventHandler16KernEventHandlerEPK15kernel_event_exb";
using KernEventHandlerFunction = bool (*)(void* self, const kernel_event_ex* event, bool kernel);

class ModuleLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pHandle = dlopen(kModuleLibrary, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_pHandle, nullptr) << dlerror();
    }

    void TearDown() override
    {
        if (m_pHandle != nullptr) {
            dlclose(m_pHandle);
        }
    }

    void* m_pHandle = nullptr;
};

kernel_event_ex KillEvent()
{
    kernel_event_ex event;
    std::memset(&event, 0, sizeof(event));
    event.size = static_cast<uint16_t>(KERNEL_EVENT_SIZE);
    event.header_tag = KERNEL_EVENT_HEADER_TAG;
    event.type = EVENT_KILL;
    event.src_pid = 1;
    return event;
}

// The report carries the agent version the module read from the configuration store: only the
// host's own CConfig holds it, so a module with a private CSingleton<CConfig> would send none.
TEST_F(ModuleLibrary, ModuleSeesTheConfigurationTheHostRegistered)
{
    CConfig* config = CSingleton<CConfig>::NewInstance();
    config->SetClientVersion(kClientVersion);
    CMsgTransmit* channel = GetMsgTransmitInstance();
    ASSERT_NE(channel, nullptr);
    channel->ClearSentMessages();
    auto handle =
        reinterpret_cast<KernEventHandlerFunction>(dlsym(m_pHandle, kKernEventHandlerSymbol));
    ASSERT_NE(handle, nullptr) << dlerror();
    const kernel_event_ex event = KillEvent();
    char handlerObject = 0;  // the reporter is stateless

    EXPECT_TRUE(handle(&handlerObject, &event, true));

    const std::vector<SentMsgRecord> sent = channel->SentMessages();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent.front().name, kEventMessage);
    EXPECT_NE(sent.front().payload.find(kClientVersion), std::string::npos) << sent.front().payload;
    CSingleton<CConfig>::RemoveInstance();
}

}  // namespace
