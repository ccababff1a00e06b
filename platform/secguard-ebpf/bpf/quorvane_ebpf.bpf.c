// SPDX-License-Identifier: GPL-2.0
/*
 * The eBPF side of the protection. The protected set is the process tree whose executables lie
 * under a safe process path: a process joins when it executes such a file (or when the loader
 * finds it running), its children join when it forks, and it leaves when its last thread exits.
 * Every signal a process outside the set generates for a member goes to the ring buffer while
 * the status is on. Where the kernel allows BPF LSM, such signals and changes to files under a
 * safe path are refused as well.
 */

#include "QuorvaneKernelTypes.h"

#include <linux/bpf.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "QuorvaneEbpfMaps.h"

char LICENSE[] SEC("license") = "GPL";

#define MAX_MEMBERS 16384
#define MAX_SAFE_FILES 64
#define RING_BYTES (256 * 1024)
/* Directories between an executable or file and the root that are looked at. */
#define MAX_PATH_DEPTH 48

#define EPERM 1
#define PF_KTHREAD 0x00200000
#define FMODE_WRITE 0x2
/* siginfo codes: above 0 the kernel made the signal; these two notify on the target's behalf. */
#define SI_TIMER (-2)
#define SI_MESGQ (-3)
#define SEND_SIG_NOINFO ((struct kernel_siginfo*)0)
#define SEND_SIG_PRIV ((struct kernel_siginfo*)1)

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct quorvane_config);
} qv_config SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, MAX_MEMBERS);
    __type(key, __u32);
    __type(value, struct quorvane_member);
} qv_members SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, MAX_SAFE_FILES);
    __type(key, struct quorvane_file_key);
    __type(value, __u8);
} qv_safe_procs SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, MAX_SAFE_FILES);
    __type(key, struct quorvane_file_key);
    __type(value, __u8);
} qv_safe_paths SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, RING_BYTES);
} qv_events SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, QUORVANE_COUNTER_COUNT);
    __type(key, __u32);
    __type(value, __u64);
} qv_counters SEC(".maps");

static __always_inline void count(__u32 counter)
{
    __u64* value = bpf_map_lookup_elem(&qv_counters, &counter);
    if (value)
        *value += 1;
}

static __always_inline bool status_on(void)
{
    __u32 key = 0;
    struct quorvane_config* config = bpf_map_lookup_elem(&qv_config, &key);
    return config && config->status != 0;
}

/* The process's start time in ticks, the same number /proc/<pid>/stat shows. */
static __always_inline __u64 process_start(struct task_struct* task)
{
    struct task_struct* leader = BPF_CORE_READ(task, group_leader);
    if (bpf_core_field_exists(leader->start_boottime))
        return BPF_CORE_READ(leader, start_boottime) / QUORVANE_NSEC_PER_TICK;
    return BPF_CORE_READ((struct task_struct___pre_5_5*)leader, real_start_time) /
           QUORVANE_NSEC_PER_TICK;
}

static __always_inline bool is_member(struct task_struct* task)
{
    __u32 tgid = BPF_CORE_READ(task, tgid);
    struct quorvane_member* member = bpf_map_lookup_elem(&qv_members, &tgid);
    return member && member->start == process_start(task);
}

static __always_inline void add_member(struct task_struct* task)
{
    __u32 tgid = BPF_CORE_READ(task, tgid);
    struct quorvane_member member = {.start = process_start(task)};
    if (bpf_map_update_elem(&qv_members, &tgid, &member, BPF_ANY) != 0)
        count(QUORVANE_COUNTER_UNTRACKED);
}

/* Kernel threads act for the kernel; members act for the agent. */
static __always_inline bool is_outsider(struct task_struct* task)
{
    if (BPF_CORE_READ(task, flags) & PF_KTHREAD)
        return false;
    return !is_member(task);
}

/* Signals made by the kernel itself, or on the target's own request, are no one's attempt. */
static __always_inline bool sent_by_process(struct kernel_siginfo* info)
{
    if (info == SEND_SIG_NOINFO)
        return true;
    if (info == SEND_SIG_PRIV)
        return false;
    int code = BPF_CORE_READ(info, si_code);
    return code <= 0 && code != SI_TIMER && code != SI_MESGQ;
}

/* True when the file or one of its directories, across mounts, is in `files`. */
static __always_inline bool lies_under(void* files, struct dentry* dentry, struct vfsmount* vfsmnt)
{
    struct mount* mnt = (struct mount*)((char*)vfsmnt - bpf_core_field_offset(struct mount, mnt));
    for (int depth = 0; depth < MAX_PATH_DEPTH; depth++) {
        struct quorvane_file_key key = {
            .ino = BPF_CORE_READ(dentry, d_inode, i_ino),
            .dev = BPF_CORE_READ(dentry, d_sb, s_dev),
        };
        if (bpf_map_lookup_elem(files, &key))
            return true;
        struct dentry* parent = BPF_CORE_READ(dentry, d_parent);
        if (dentry != parent && dentry != BPF_CORE_READ(mnt, mnt.mnt_root)) {
            dentry = parent;
            continue;
        }
        struct mount* up = BPF_CORE_READ(mnt, mnt_parent);
        if (up == mnt)
            return false;
        dentry = BPF_CORE_READ(mnt, mnt_mountpoint);
        mnt = up;
    }
    return false;
}

static __always_inline void describe(struct task_struct* task, __u32* pid, __u32* start, char* comm)
{
    struct task_struct* leader = BPF_CORE_READ(task, group_leader);
    *pid = BPF_CORE_READ(task, tgid);
    *start = (__u32)process_start(task);
    bpf_probe_read_kernel_str(comm, QUORVANE_COMM_LEN, &leader->comm);
}

/* Never waits: a full ring buffer drops the record and counts it. */
static __always_inline void report_signal(struct task_struct* sender, struct task_struct* target,
                                          int sig)
{
    struct quorvane_signal_record* record = bpf_ringbuf_reserve(&qv_events, sizeof(*record), 0);
    if (!record) {
        count(QUORVANE_COUNTER_DROPPED);
        return;
    }
    record->kind = QUORVANE_RECORD_SIGNAL;
    record->signal = sig;
    describe(sender, &record->src_pid, &record->src_start, record->src_comm);
    describe(BPF_CORE_READ(sender, real_parent), &record->parent_pid, &record->parent_start,
             record->parent_comm);
    describe(target, &record->dst_pid, &record->dst_start, record->dst_comm);
    bpf_ringbuf_submit(record, 0);
}

static __always_inline bool is_attempt(struct task_struct* sender, struct task_struct* target,
                                       struct kernel_siginfo* info)
{
    return status_on() && sent_by_process(info) && is_member(target) && is_outsider(sender);
}

SEC("tp_btf/signal_generate")
int BPF_PROG(qv_signal, int sig, struct kernel_siginfo* info, struct task_struct* task)
{
    struct task_struct* sender = (struct task_struct*)bpf_get_current_task();
    if (is_attempt(sender, task, info))
        report_signal(sender, task, sig);
    return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(qv_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm)
{
    struct file* file = BPF_CORE_READ(bprm, file);
    if (lies_under(&qv_safe_procs, BPF_CORE_READ(file, f_path.dentry),
                   BPF_CORE_READ(file, f_path.mnt)))
        add_member(task);
    return 0;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(qv_fork, struct task_struct* parent, struct task_struct* child)
{
    /* A new thread belongs to a process already known. */
    if (BPF_CORE_READ(child, pid) == BPF_CORE_READ(child, tgid) && is_member(parent))
        add_member(child);
    return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(qv_exit, struct task_struct* task)
{
    /* The process ends with its last thread; the count drops before this tracepoint. */
    if (BPF_CORE_READ(task, signal, live.counter) == 0) {
        __u32 tgid = BPF_CORE_READ(task, tgid);
        bpf_map_delete_elem(&qv_members, &tgid);
    }
    return 0;
}

/* Denial, where BPF LSM programs may load. Signal 0 only probes and is let through. */
SEC("lsm/task_kill")
int BPF_PROG(qv_deny_kill, struct task_struct* task, struct kernel_siginfo* info, int sig,
             const struct cred* cred, int ret)
{
    struct task_struct* sender = (struct task_struct*)bpf_get_current_task();
    /* A credential comes with the kernel's own asynchronous I/O signals. */
    if (ret != 0 || sig == 0 || cred || !is_attempt(sender, task, info))
        return ret;
    report_signal(sender, task, sig);
    return -EPERM;
}

static __always_inline int guard_file(struct dentry* dentry, struct vfsmount* mnt)
{
    struct task_struct* actor = (struct task_struct*)bpf_get_current_task();
    if (!status_on() || !is_outsider(actor))
        return 0;
    return lies_under(&qv_safe_paths, dentry, mnt) ? -EPERM : 0;
}

SEC("lsm/file_open")
int BPF_PROG(qv_deny_open, struct file* file, int ret)
{
    if (ret != 0 || !(BPF_CORE_READ(file, f_mode) & FMODE_WRITE))
        return ret;
    return guard_file(BPF_CORE_READ(file, f_path.dentry), BPF_CORE_READ(file, f_path.mnt));
}

SEC("lsm/path_unlink")
int BPF_PROG(qv_deny_unlink, const struct path* dir, struct dentry* dentry, int ret)
{
    return ret != 0 ? ret : guard_file(dentry, BPF_CORE_READ(dir, mnt));
}

/* The previous result follows arguments that differ between kernels, so it is not read. */
SEC("lsm/path_rename")
int BPF_PROG(qv_deny_rename, const struct path* old_dir, struct dentry* old_dentry,
             const struct path* new_dir, struct dentry* new_dentry)
{
    int refused = guard_file(old_dentry, BPF_CORE_READ(old_dir, mnt));
    return refused != 0 ? refused : guard_file(new_dentry, BPF_CORE_READ(new_dir, mnt));
}

SEC("lsm/path_truncate")
int BPF_PROG(qv_deny_truncate, const struct path* path, int ret)
{
    return ret != 0 ? ret : guard_file(BPF_CORE_READ(path, dentry), BPF_CORE_READ(path, mnt));
}

SEC("lsm/path_chmod")
int BPF_PROG(qv_deny_chmod, const struct path* path, umode_t mode, int ret)
{
    return ret != 0 ? ret : guard_file(BPF_CORE_READ(path, dentry), BPF_CORE_READ(path, mnt));
}
