#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// The one record in which a tamper attempt travels from its producer (the kernel driver, the
// eBPF back-end, the kill-signal capture) to the reporter. The driver writes it, so every
// width and offset is fixed; producers fill a zeroed record.

enum event_type : uint32_t {
    EVENT_KILL = 1,
    EVENT_PTRACE = 2,
    EVENT_OPEN = 3,
    EVENT_TRUNCATE = 5,
    EVENT_RENAME = 6,
    EVENT_UNLINK = 7,
    EVENT_LINK = 8,
    EVENT_CHMOD = 11,
    EVENT_CHATTR = 12,
};

constexpr std::size_t KERNEL_EVENT_SIZE = 1088;
constexpr uint16_t KERNEL_EVENT_HEADER_TAG = 2;
constexpr std::size_t KERNEL_EVENT_COMM_LEN = 16;
constexpr std::size_t KERNEL_EVENT_PATH_LEN = 256;

// Target of EVENT_KILL and EVENT_PTRACE.
struct kernel_event_process_target {
    uint32_t dst_aux_id;
    int32_t dst_pid;
    char dst_comm[KERNEL_EVENT_COMM_LEN];
    int32_t signal;  // EVENT_KILL only
    unsigned char unused[484];
};

// Target of the file events. `arg` is read at the width its event gives it: u32 open flags,
// u64 truncate length, u16 chmod mode, i32 chattr attribute.
struct kernel_event_file_target {
    char path[KERNEL_EVENT_PATH_LEN];
    union {
        char path2[KERNEL_EVENT_PATH_LEN];  // EVENT_LINK, EVENT_RENAME
        uint64_t arg;
    };
};

union kernel_event_target {
    kernel_event_process_target process;
    kernel_event_file_target file;
};

struct kernel_event_ex {
    uint16_t size;
    uint16_t header_tag;
    uint32_t type;  // event_type
    uint64_t time;
    uint32_t src_aux_id;
    int32_t src_pid;
    char src_comm[KERNEL_EVENT_COMM_LEN];
    char src_path[KERNEL_EVENT_PATH_LEN];
    uint32_t parent_aux_id;
    int32_t parent_pid;
    char parent_comm[KERNEL_EVENT_COMM_LEN];
    char parent_path[KERNEL_EVENT_PATH_LEN];
    kernel_event_target target;
};

// The text of a character array of the record: up to its first NUL, never past its width.
template <std::size_t N>
std::string KernelEventText(const char (&text)[N])
{
    return std::string(text, strnlen(text, N));
}

// Copies text into a character array of the record, cut so that its last byte stays NUL.
template <std::size_t N>
void SetKernelEventText(char (&field)[N], const std::string& text)
{
    const std::size_t length = text.size() < N ? text.size() : N - 1;
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

constexpr std::size_t KERNEL_EVENT_TARGET_OFFSET = 576;

static_assert(sizeof(kernel_event_ex) == KERNEL_EVENT_SIZE, "the driver copies 1088 bytes");
static_assert(offsetof(kernel_event_ex, size) == 0);
static_assert(offsetof(kernel_event_ex, header_tag) == 2);
static_assert(offsetof(kernel_event_ex, type) == 4);
static_assert(offsetof(kernel_event_ex, time) == 8);
static_assert(offsetof(kernel_event_ex, src_aux_id) == 16);
static_assert(offsetof(kernel_event_ex, src_pid) == 20);
static_assert(offsetof(kernel_event_ex, src_comm) == 24);
static_assert(offsetof(kernel_event_ex, src_path) == 40);
static_assert(offsetof(kernel_event_ex, parent_aux_id) == 296);
static_assert(offsetof(kernel_event_ex, parent_pid) == 300);
static_assert(offsetof(kernel_event_ex, parent_comm) == 304);
static_assert(offsetof(kernel_event_ex, parent_path) == 320);
static_assert(offsetof(kernel_event_ex, target) == KERNEL_EVENT_TARGET_OFFSET);
static_assert(sizeof(kernel_event_target) == 512);
static_assert(KERNEL_EVENT_TARGET_OFFSET + offsetof(kernel_event_process_target, dst_aux_id) ==
              576);
static_assert(KERNEL_EVENT_TARGET_OFFSET + offsetof(kernel_event_process_target, dst_pid) == 580);
static_assert(KERNEL_EVENT_TARGET_OFFSET + offsetof(kernel_event_process_target, dst_comm) == 584);
static_assert(KERNEL_EVENT_TARGET_OFFSET + offsetof(kernel_event_process_target, signal) == 600);
static_assert(KERNEL_EVENT_TARGET_OFFSET + offsetof(kernel_event_file_target, path) == 576);
static_assert(KERNEL_EVENT_TARGET_OFFSET + offsetof(kernel_event_file_target, path2) == 832);
static_assert(KERNEL_EVENT_TARGET_OFFSET + offsetof(kernel_event_file_target, arg) == 832);
