/*
 * Supplies what the module tests share: a polling wait, filters over the messages and counters the
 * host recorded, event records, and a scene that sets up the host around a module. Building the
 * scene makes the configuration store and the hub, then empties the records left by earlier tests;
 * destroying it removes both before the overrides are reset. Events pass from the scene's methods
 * through one free function into the emulated driver.
 */
#include "HostScene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Config.h"
#include "HostTestControl.h"
#include "Ipc.h"
#include "OstrumPathInfo.h"
#include "kernel/DriverSecGuard.h"
#include "state/Singleton.h"

namespace sgtest {

namespace {

constexpr unsigned int kPollMs = 2;
constexpr char kEventPath[] = "/opt/ostrum/conf/guarded.conf";

}  // namespace

bool WaitUntil(const std::function<bool()>& done, unsigned int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        // The condition is tried before the clock is read, so a timeout of 0 still tests it once,
        // and the last sleep is followed by one more try. The steady clock keeps the limit
        // independent of changes to the system time.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return true;
}

std::vector<SentMsgRecord> SentMessages(const std::string& name)
{
    std::vector<SentMsgRecord> matching;
    for (const SentMsgRecord& record : GetMsgTransmitInstance()->SentMessages()) {
        if (record.name == name) {
            matching.push_back(record);
        }
    }
    return matching;
}

std::vector<MtCounterRecord> CountersOf(const std::string& key)
{
    std::vector<MtCounterRecord> matching;
    for (const MtCounterRecord& record : CMtIntf::Counters()) {
        if (record.key == key) {
            matching.push_back(record);
        }
    }
    return matching;
}

kernel_event_ex EventOfType(event_type type)
{
    kernel_event_ex event{};
    event.size = static_cast<uint16_t>(KERNEL_EVENT_SIZE);
    event.header_tag = KERNEL_EVENT_HEADER_TAG;
    event.type = type;
    event.src_pid = 1;
    SetKernelEventText(event.src_comm, "intruder");
    SetKernelEventText(event.target.file.path, kEventPath);
    return event;
}

HostScene::HostScene()
    : m_pConfig(CSingleton<CConfig>::NewInstance()), m_pHub(CSingleton<CIpc>::NewInstance())
{
    MakeDirs(ClientDir());
    CSingleton<zyn::COstrumPathInfo>::GetInstance()->SetOstrumClientPath(ClientDir());
    m_pConfig->SetClientVersion("3.2.1");
    GetMsgTransmitInstance()->ClearSentMessages();
    CMtIntf::ClearCounters();
}

HostScene::~HostScene()
{
    // The back-end object holds the device open; it goes before the emulated driver.
    RemoveDriverSecGuard();
    CSingleton<CIpc>::RemoveInstance();
    CSingleton<CConfig>::RemoveInstance();
    zyn::test::ResetAll();
}

void HostScene::LoadDriverWithEvents(const std::vector<event_type>& types)
{
    // Installed by this agent, so the migration leaves it alone.
    WriteFile(m_agent.OwnerFilePath(), m_agent.ExecutablePath());
    m_emu.ListDriver();
    PushEvents(types);
}

void HostScene::PushEvents(const std::vector<event_type>& types)
{
    // The qualification is needed: inside the class the plain name finds this method, which hides
    // the free function.
    sgtest::PushEvents(Driver(), types);
}

void PushEvents(quorvane::CEmulatedDriver& driver, const std::vector<event_type>& types)
{
    for (const event_type type : types) {
        const kernel_event_ex event = EventOfType(type);
        // A refused event ends this function only: the events after it are not queued, and the
        // caller carries on with the failure recorded.
        ASSERT_TRUE(driver.PushEvent(&event, sizeof(event)));
    }
}

}  // namespace sgtest
