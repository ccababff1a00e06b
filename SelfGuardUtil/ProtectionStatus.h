#pragma once

#include <cstdint>

// The on/off word both driver back-ends hand to their driver; each widens it to its own wire
// format (a 32-bit ioctl value, a 64-bit loader command word).
enum ProtectionStatus : int32_t {
    PROTECTION_STATUS_OFF = 0,
    PROTECTION_STATUS_ON = 1,
};

constexpr ProtectionStatus ToProtectionStatus(bool enable)
{
    return enable ? PROTECTION_STATUS_ON : PROTECTION_STATUS_OFF;
}
