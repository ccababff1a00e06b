/*
 * Wraps the ioctl entry of the kernel-calls table, so that a test can stop one thread just after
 * its set-status command has run. The test and the wrapper meet in one static state under a mutex,
 * and a single condition variable carries both signals, held and released. A test arms first,
 * starts the issuing thread, waits for the hold, acts, and then releases.
 */
#include "HeldStatusCommand.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "DriverContract.h"

namespace sgtest {

namespace {

// Far beyond any step of the module on a loaded machine; a broken case fails instead of hanging.
constexpr std::chrono::seconds kPatience{30};

struct HoldState {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool held = false;
    bool released = false;
    KernelCalls next{};
};

HoldState& Hold()
{
    static HoldState s_hold;
    return s_hold;
}

int HoldingIoctl(int fd, unsigned long request, unsigned long argument)
{
    HoldState& hold = Hold();
    // Runs before the mutex is taken, so the command has already taken effect when the hold
    // begins.
    const int result = hold.next.pfnIoctl(fd, request, argument);
    std::unique_lock<std::mutex> lock(hold.mutex);
    if (request == quorvane::CMD_SET_STATUS && hold.armed) {
        // The wait below gives up the mutex, so a further set-status command finds the hold
        // disarmed and passes straight through.
        hold.armed = false;
        hold.held = true;
        hold.changed.notify_all();
        hold.changed.wait_for(lock, kPatience, [&] { return hold.released; });
    }
    return result;
}

}  // namespace

HeldStatusCommand::HeldStatusCommand()
{
    HoldState& hold = Hold();
    {
        std::lock_guard<std::mutex> lock(hold.mutex);
        hold.armed = false;
        hold.held = false;
        hold.released = false;
        hold.next = GetKernelCalls();
    }
    KernelCalls calls = hold.next;
    calls.pfnIoctl = &HoldingIoctl;
    m_previous = SetKernelCalls(calls);
}

HeldStatusCommand::~HeldStatusCommand()
{
    Release();
    SetKernelCalls(m_previous);
}

void HeldStatusCommand::Arm() const
{
    HoldState& hold = Hold();
    std::lock_guard<std::mutex> lock(hold.mutex);
    hold.armed = true;
    hold.released = false;
}

bool HeldStatusCommand::WaitHeld() const
{
    HoldState& hold = Hold();
    std::unique_lock<std::mutex> lock(hold.mutex);
    return hold.changed.wait_for(lock, kPatience, [&] { return hold.held; });
}

void HeldStatusCommand::Release() const
{
    HoldState& hold = Hold();
    {
        std::lock_guard<std::mutex> lock(hold.mutex);
        hold.released = true;
    }
    hold.changed.notify_all();
}

}  // namespace sgtest
