#pragma once

/*
 * Public interface of the eBPF loader library libsecguard.so. The library exports one
 * function, get_ebpf_loader, that returns a table of plain function pointers; every record
 * crosses the boundary in native byte order with fixed offsets.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define EBPF_LOADER_STATIC_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define EBPF_LOADER_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

#define EBPF_LOADER_EXPORT __attribute__((visibility("default")))

#define EBPF_LOADER_COMM_LEN 16
#define EBPF_LOADER_CMD_DATA_LEN 256

/* Command codes of ebpf_loader_cmd.cmd. */
enum ebpf_loader_cmd_code {
    LOADER_CMD_SET_STATUS = 1,
    LOADER_CMD_ADD_SAFE_PATH = 2,
    LOADER_CMD_REMOVE_SAFE_PATH = 3,
    LOADER_CMD_ADD_SAFE_PROC = 4,
    LOADER_CMD_REMOVE_SAFE_PROC = 5,
};

/* Kinds of ebpf_loader_event.kind. */
enum ebpf_loader_event_kind {
    LOADER_EVENT_SIGNAL = 1, /* a signal sent to a protected process */
};

/*
 * One command. data holds a u64 status (LOADER_CMD_SET_STATUS) or a NUL-terminated path;
 * data_len counts the bytes of data in use.
 */
struct ebpf_loader_cmd {
    uint32_t cmd;
    uint8_t reserved0[4];
    uint64_t data_len;
    uint8_t reserved1[56];
    uint32_t reserved_word; /* always 0 */
    uint8_t reserved2[4];
    uint8_t data[EBPF_LOADER_CMD_DATA_LEN];
};

/* One event, handed to the event callback by address; valid only during the call. */
struct ebpf_loader_event {
    uint8_t reserved0[8];
    int32_t signal;
    uint32_t src_pid;
    uint32_t src_aux_id;
    uint32_t parent_pid;
    uint32_t parent_aux_id;
    uint32_t dst_pid;
    uint32_t dst_aux_id;
    uint8_t reserved1[36];
    char src_comm[EBPF_LOADER_COMM_LEN];
    char parent_comm[EBPF_LOADER_COMM_LEN];
    char dst_comm[EBPF_LOADER_COMM_LEN];
    uint8_t reserved2[512];
    uint32_t kind; /* enum ebpf_loader_event_kind */
    uint8_t reserved3[4];
};

/* Called for every event, on a thread of the library's choosing; the result is ignored. */
typedef int (*ebpf_loader_event_callback)(const struct ebpf_loader_event* event);

/* The operations, in table order. */
struct ebpf_loader_ops {
    int (*set_event_callback)(ebpf_loader_event_callback callback);
    /* Loads and attaches the object file, then blocks until stop; returns its status. */
    int (*run)(const char* object_path);
    /* Ends the run in progress; with none it has no effect on a later run. */
    int (*stop)(void);
    /* Negative once the start has failed. */
    int (*start_status)(void);
    /* Non-zero while the program runs. */
    int (*is_running)(void);
    /* 0 on success; fails while no program runs. */
    int (*command)(const struct ebpf_loader_cmd* cmd);
};

typedef const struct ebpf_loader_ops* (*get_ebpf_loader_fn)(void);

EBPF_LOADER_EXPORT const struct ebpf_loader_ops* get_ebpf_loader(void);

#ifdef __cplusplus
}
#endif

EBPF_LOADER_STATIC_ASSERT(sizeof(struct ebpf_loader_cmd) == 336, "command record is 336 bytes");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_cmd, cmd) == 0, "cmd");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_cmd, data_len) == 8, "data_len");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_cmd, reserved_word) == 72, "reserved_word");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_cmd, data) == 80, "data");

EBPF_LOADER_STATIC_ASSERT(sizeof(struct ebpf_loader_event) == 640, "event record is 640 bytes");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_event, signal) == 8, "signal");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_event, src_pid) == 12, "src_pid");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_event, src_aux_id) == 16, "src_aux_id");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_event, parent_pid) == 20, "parent_pid");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_event, parent_aux_id) == 24, "parent_aux_id");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_event, dst_pid) == 28, "dst_pid");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_event, dst_aux_id) == 32, "dst_aux_id");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_event, src_comm) == 72, "src_comm");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_event, parent_comm) == 88, "parent_comm");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_event, dst_comm) == 104, "dst_comm");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_event, kind) == 632, "kind");

EBPF_LOADER_STATIC_ASSERT(sizeof(struct ebpf_loader_ops) == 6 * 8, "six 8-byte entries");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_ops, set_event_callback) == 0, "entry 0");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_ops, run) == 8, "entry 1");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_ops, stop) == 16, "entry 2");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_ops, start_status) == 24, "entry 3");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_ops, is_running) == 32, "entry 4");
EBPF_LOADER_STATIC_ASSERT(offsetof(struct ebpf_loader_ops, command) == 40, "entry 5");

EBPF_LOADER_STATIC_ASSERT(LOADER_CMD_SET_STATUS == 1 && LOADER_CMD_ADD_SAFE_PATH == 2 &&
                              LOADER_CMD_REMOVE_SAFE_PATH == 3 && LOADER_CMD_ADD_SAFE_PROC == 4 &&
                              LOADER_CMD_REMOVE_SAFE_PROC == 5,
                          "command codes are fixed");
