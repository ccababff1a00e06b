#pragma once

#include <cstdint>

// Relaunch outcomes. The numbers are sent to the server, so they never change; the gaps have no
// meaning in this module.
enum SELF_GUARD_ERROR_TYPE : uint32_t {
    LAUNCH_ERR_NONE = 0,
    LAUNCH_ERR_SELF_GUARD = 2,
    LAUNCH_ERR_DAY_COUNT = 5,
    LAUNCH_ERR_PLUGIN_COUNT = 6,
    LAUNCH_ERR_WRITE_COUNT = 7,
    LAUNCH_ERR_START = 8,
    LAUNCH_ERR_SHUTDOWN_EMPTY = 11,
    LAUNCH_ERR_SHUTDOWN_REMOVE = 12,
    LAUNCH_ERR_DISK = 14,
    LAUNCH_ERR_NOT_STABLE = 16,
};

static_assert(sizeof(SELF_GUARD_ERROR_TYPE) == 4);
static_assert(LAUNCH_ERR_NONE == 0);
static_assert(LAUNCH_ERR_SELF_GUARD == 2);
static_assert(LAUNCH_ERR_DAY_COUNT == 5);
static_assert(LAUNCH_ERR_PLUGIN_COUNT == 6);
static_assert(LAUNCH_ERR_WRITE_COUNT == 7);
static_assert(LAUNCH_ERR_START == 8);
static_assert(LAUNCH_ERR_SHUTDOWN_EMPTY == 11);
static_assert(LAUNCH_ERR_SHUTDOWN_REMOVE == 12);
static_assert(LAUNCH_ERR_DISK == 14);
static_assert(LAUNCH_ERR_NOT_STABLE == 16);
