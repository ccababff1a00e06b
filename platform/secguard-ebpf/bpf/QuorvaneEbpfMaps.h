#pragma once

/*
 * What the eBPF program and its loader share: the ring buffer record, the map names and the
 * layouts of their keys and values. Both take the integer types from <linux/types.h>.
 */

#define QUORVANE_COMM_LEN 16

/* Map names, as the loader finds them in the object file. */
#define QUORVANE_MAP_CONFIG "qv_config"
#define QUORVANE_MAP_MEMBERS "qv_members"
#define QUORVANE_MAP_SAFE_PROCS "qv_safe_procs"
#define QUORVANE_MAP_SAFE_PATHS "qv_safe_paths"
#define QUORVANE_MAP_EVENTS "qv_events"
#define QUORVANE_MAP_COUNTERS "qv_counters"

/* Start times count in the clock ticks of /proc/<pid>/stat (USER_HZ). */
#define QUORVANE_NSEC_PER_TICK 10000000ULL

enum quorvane_record_kind {
    QUORVANE_RECORD_SIGNAL = 1, /* a signal sent to a protected process */
};

/* A signal generated for a member of the protected set by a process outside it. */
struct quorvane_signal_record {
    __u32 kind;
    __s32 signal;
    __u32 src_pid;
    __u32 src_start;
    __u32 parent_pid;
    __u32 parent_start;
    __u32 dst_pid;
    __u32 dst_start;
    char src_comm[QUORVANE_COMM_LEN];
    char parent_comm[QUORVANE_COMM_LEN];
    char dst_comm[QUORVANE_COMM_LEN];
};

/* A file as the kernel knows it: superblock device (kernel encoding) and inode number. */
struct quorvane_file_key {
    __u64 ino;
    __u32 dev;
    __u32 zero; /* hash keys compare every byte */
};

/* A member of the protected set, keyed by process id; the start time tells a reused id. */
struct quorvane_member {
    __u64 start;
};

/* The single entry of the configuration map. */
struct quorvane_config {
    __u32 status; /* 1: report (and, with BPF LSM, refuse) */
    __u32 zero;
};

/* Per-CPU counters. */
enum quorvane_counter {
    QUORVANE_COUNTER_DROPPED = 0,   /* records the full ring buffer could not take */
    QUORVANE_COUNTER_UNTRACKED = 1, /* processes the full member map could not take */
    QUORVANE_COUNTER_COUNT = 2,
};
