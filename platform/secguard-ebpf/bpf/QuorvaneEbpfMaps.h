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
#define QUORVANE_MAP_TRUSTED "qv_trusted"
#define QUORVANE_MAP_AGENT "qv_agent"
#define QUORVANE_MAP_CALLS "qv_calls"
#define QUORVANE_MAP_CALL_COUNT "qv_call_count"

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

/*
 * A member of the protected set, keyed by process id; the start time tells a reused id. Only
 * members of the configuration's generation count, so one step of it empties the set.
 */
struct quorvane_member {
    __u64 start;
    __u32 generation;
    __u32 zero;
};

/* A trusted sender, keyed by process id: the agent or a descendant by fork, with its uids. */
struct quorvane_trusted {
    __u64 start;
    __u32 uid;
    __u32 euid;
};

/*
 * The single entry of the agent map, written by the task scan the loader runs: the loader's
 * own process as the kernel knows it, and the pid namespace records name processes in.
 */
struct quorvane_agent {
    __u64 pid_ns; /* kernel address of the agent's pid namespace, 0 before the first scan */
    __u32 level;  /* its depth below the root namespace */
    __u32 tgid;   /* the agent's process id in the root namespace */
};

/* A thread inside a signal system call: the signal it asks for, read as a 64-bit call and as a
   32-bit one (-1 where the number means another call there). */
struct quorvane_call {
    __s32 native;
    __s32 compat;
};

/* The single entry of the configuration map, set by the loader and checked against its copy. */
struct quorvane_config {
    __u32 status; /* 1: report (and, with BPF LSM, refuse) */
    __u32 generation;
};

/* Per-CPU counters. */
enum quorvane_counter {
    QUORVANE_COUNTER_DROPPED = 0,   /* records the full ring buffer could not take */
    QUORVANE_COUNTER_UNTRACKED = 1, /* entries a full member, trusted or call map could not take */
    QUORVANE_COUNTER_COUNT = 2,
};
