#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// One signal sent to this process from user space, as the kill-signal filter captured it.

constexpr std::size_t USER_MODE_SIGNAL_INFO_SIZE = 136;
constexpr std::size_t USER_MODE_SIGNAL_SIGINFO_SIZE = 128;

// Where the report's fields sit in the kernel's siginfo (Linux x86-64).
constexpr std::size_t SIGINFO_SIGNAL_OFFSET = 0;
constexpr std::size_t SIGINFO_CODE_OFFSET = 8;
constexpr std::size_t SIGINFO_SENDER_PID_OFFSET = 16;

struct UserModeSignalInfo {
    uint64_t time;  // seconds since the epoch of the capture; 0: nothing captured
    unsigned char info[USER_MODE_SIGNAL_SIGINFO_SIZE];  // the kernel's siginfo, byte for byte
};

static_assert(sizeof(UserModeSignalInfo) == USER_MODE_SIGNAL_INFO_SIZE);
static_assert(offsetof(UserModeSignalInfo, time) == 0);
static_assert(offsetof(UserModeSignalInfo, info) == 8);
static_assert(sizeof(siginfo_t) == USER_MODE_SIGNAL_SIGINFO_SIZE);
static_assert(offsetof(siginfo_t, si_signo) == SIGINFO_SIGNAL_OFFSET);
static_assert(offsetof(siginfo_t, si_code) == SIGINFO_CODE_OFFSET);
static_assert(offsetof(siginfo_t, si_pid) == SIGINFO_SENDER_PID_OFFSET);

// A 32-bit field of the captured siginfo.
inline int32_t CapturedSiginfoField(const UserModeSignalInfo& capture, std::size_t offset)
{
    int32_t value;
    std::memcpy(&value, capture.info + offset, sizeof(value));
    return value;
}

inline int32_t CapturedSignalNumber(const UserModeSignalInfo& capture)
{
    return CapturedSiginfoField(capture, SIGINFO_SIGNAL_OFFSET);
}

inline int32_t CapturedSenderPid(const UserModeSignalInfo& capture)
{
    return CapturedSiginfoField(capture, SIGINFO_SENDER_PID_OFFSET);
}
