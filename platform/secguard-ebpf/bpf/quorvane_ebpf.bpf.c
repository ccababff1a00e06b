// SPDX-License-Identifier: GPL-2.0
/*
 * The eBPF side of the protection. Two roles are kept apart:
 * - members, the protected targets: the process tree whose executables lie under a safe process
 *   path. A process joins when it executes such a file (or when the loader's task scan finds it
 *   running), its children join when it forks, and it leaves when its last thread exits.
 * - trusted senders: the process that runs the loader and its descendants by fork, as long as
 *   they keep its uids. Running a file of ours makes nobody trusted.
 * A signal that an untrusted process sends through a signal system call to a member goes to the
 * ring buffer while the status is on, whatever code the sender put in it; signals the kernel
 * raises itself (timers, SIGPIPE, SIGCHLD, faults) are not sent through one. Where the kernel
 * allows BPF LSM, such signals and changes by untrusted processes to files under a safe path are
 * refused as well.
 */

#include "QuorvaneKernelTypes.h"

#include <linux/bpf.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "QuorvaneEbpfMaps.h"

char LICENSE[] SEC("license") = "GPL";

#define MAX_MEMBERS 16384
#define MAX_TRUSTED 4096
/* Threads inside a signal system call at one time. */
#define MAX_CALLS 16384
#define MAX_SAFE_FILES 64
#define RING_BYTES (256 * 1024)
/* Directories between an executable or file and the root that are looked at. */
#define MAX_PATH_DEPTH 48
/* Ancestors the task scan climbs to find the agent or a member. */
#define MAX_TREE_DEPTH 64
/* The kernel's limit on nested pid namespaces. */
#define MAX_PID_NS_LEVEL 32

#define EPERM 1
#define PF_KTHREAD 0x00200000
#define FMODE_WRITE 0x2

/* Set by the loader; checked against its own copy. */
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct quorvane_config);
} qv_config SEC(".maps");

/*
 * The maps below only the programs write: the loader freezes them for the system call side
 * once they are loaded.
 */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, MAX_MEMBERS);
    __type(key, __u32);
    __type(value, struct quorvane_member);
} qv_members SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, MAX_TRUSTED);
    __type(key, __u32);
    __type(value, struct quorvane_trusted);
} qv_trusted SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct quorvane_agent);
} qv_agent SEC(".maps");

/* The signal each thread inside a signal system call asked for, by thread. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, MAX_CALLS);
    __type(key, __u64);
    __type(value, struct quorvane_call);
} qv_calls SEC(".maps");

/* How many entries qv_calls holds: while none, a signal costs one read. */
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} qv_call_count SEC(".maps");

/* Set by the loader; checked against its own copy. */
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

/* Pinned by the loader, so records outlive the process that reads them. */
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

static const __u32 kSingleKey = 0;

static __always_inline void count(__u32 counter)
{
    __u64* value = bpf_map_lookup_elem(&qv_counters, &counter);
    if (value)
        *value += 1;
}

static __always_inline struct quorvane_config* config(void)
{
    return bpf_map_lookup_elem(&qv_config, &kSingleKey);
}

static __always_inline bool status_on(void)
{
    struct quorvane_config* current = config();
    return current && current->status != 0;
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
    struct quorvane_config* current = config();
    return member && current && member->generation == current->generation &&
           member->start == process_start(task);
}

static __always_inline void add_member(struct task_struct* task)
{
    struct quorvane_config* current = config();
    if (!current)
        return;
    __u32 tgid = BPF_CORE_READ(task, tgid);
    struct quorvane_member member = {
        .start = process_start(task),
        .generation = current->generation,
    };
    if (bpf_map_update_elem(&qv_members, &tgid, &member, BPF_ANY) != 0)
        count(QUORVANE_COUNTER_UNTRACKED);
}

static __always_inline bool has_uids(struct task_struct* task, __u32 uid, __u32 euid)
{
    const struct cred* cred = BPF_CORE_READ(task, cred);
    return BPF_CORE_READ(cred, uid.val) == uid && BPF_CORE_READ(cred, euid.val) == euid;
}

static __always_inline void add_trusted(struct task_struct* task, __u32 uid, __u32 euid)
{
    __u32 tgid = BPF_CORE_READ(task, tgid);
    struct quorvane_trusted trusted = {.start = process_start(task), .uid = uid, .euid = euid};
    if (bpf_map_update_elem(&qv_trusted, &tgid, &trusted, BPF_ANY) != 0)
        count(QUORVANE_COUNTER_UNTRACKED);
}

/* The entry of a trusted process still running with the uids it joined with. */
static __always_inline struct quorvane_trusted* trusted_entry(struct task_struct* task)
{
    __u32 tgid = BPF_CORE_READ(task, tgid);
    struct quorvane_trusted* trusted = bpf_map_lookup_elem(&qv_trusted, &tgid);
    if (!trusted || trusted->start != process_start(task))
        return 0;
    if (has_uids(task, trusted->uid, trusted->euid))
        return trusted;
    /* A change of uid ends the trust for good, even if the process changes back. */
    bpf_map_delete_elem(&qv_trusted, &tgid);
    return 0;
}

/* Kernel threads act for the kernel. */
static __always_inline bool is_trusted(struct task_struct* task)
{
    return (BPF_CORE_READ(task, flags) & PF_KTHREAD) || trusted_entry(task);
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

static __always_inline bool runs_safe_file(struct file* file)
{
    return file && lies_under(&qv_safe_procs, BPF_CORE_READ(file, f_path.dentry),
                              BPF_CORE_READ(file, f_path.mnt));
}

/*
 * The process id as the agent sees it in its pid namespace; 0 for a process outside it, as the
 * kernel itself gives the sender of a signal from outside.
 */
static __always_inline __u32 visible_pid(struct task_struct* task)
{
    struct quorvane_agent* agent = bpf_map_lookup_elem(&qv_agent, &kSingleKey);
    struct pid* pid = BPF_CORE_READ(task, group_leader, thread_pid);
    if (!agent || !pid)
        return 0;
    /* Read apart: inside the relocated read it would count as a kernel field. */
    unsigned int level = agent->level;
    if (level > MAX_PID_NS_LEVEL || BPF_CORE_READ(pid, level) < level)
        return 0;
    struct upid seen = {};
    bpf_core_read(&seen, sizeof(seen), &pid->numbers[level]);
    return (__u64)seen.ns == agent->pid_ns ? (__u32)seen.nr : 0;
}

static __always_inline void describe(struct task_struct* task, __u32* pid, __u32* start, char* comm)
{
    struct task_struct* leader = BPF_CORE_READ(task, group_leader);
    *pid = visible_pid(task);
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

/*
 * The calling thread is inside a signal system call for this very signal, as the entry program
 * noted it. Checks the count first: most signals the kernel raises come while no such call runs
 * anywhere.
 */
static __always_inline bool noted_call_sends(int sig)
{
    __u64* calls = bpf_map_lookup_elem(&qv_call_count, &kSingleKey);
    if (!calls || *calls == 0)
        return false;
    __u64 thread = bpf_get_current_pid_tgid();
    struct quorvane_call* call = bpf_map_lookup_elem(&qv_calls, &thread);
    return call && (call->native == sig || call->compat == sig);
}

/*
 * The signal system calls by their numbers, which the ABIs fix for good. The entry tracepoint
 * gives no reliable word on which table a number belongs to (a 64-bit process may enter through
 * the 32-bit gate), so a number is looked up in both, and the signal of either counts.
 */
#define X32_SYSCALL_BIT 0x40000000L
#define NR_KILL 62
#define NR_TKILL 200
#define NR_TGKILL 234
#define NR_RT_SIGQUEUEINFO 129
#define NR_RT_TGSIGQUEUEINFO 297
#define NR_PIDFD_SEND_SIGNAL 424
#define NR_X32_RT_SIGQUEUEINFO 524
#define NR_X32_RT_TGSIGQUEUEINFO 536
#define NR_IA32_KILL 37
#define NR_IA32_TKILL 238
#define NR_IA32_TGKILL 270
#define NR_IA32_RT_SIGQUEUEINFO 178
#define NR_IA32_RT_TGSIGQUEUEINFO 335
#define NR_IA32_PIDFD_SEND_SIGNAL 424
#define NO_SIGNAL (-1)

/* The register that carries the signal: the 64-bit table passes arguments in di, si, dx, the
   32-bit one in bx, cx, dx. */
enum signal_register { NOT_A_SIGNAL_CALL, SIGNAL_IN_CX, SIGNAL_IN_DX, SIGNAL_IN_SI };

static __always_inline enum signal_register native_register(long nr)
{
    switch (nr & ~X32_SYSCALL_BIT) {
        case NR_KILL:
        case NR_TKILL:
        case NR_RT_SIGQUEUEINFO:
        case NR_X32_RT_SIGQUEUEINFO:
        case NR_PIDFD_SEND_SIGNAL:
            return SIGNAL_IN_SI;
        case NR_TGKILL:
        case NR_RT_TGSIGQUEUEINFO:
        case NR_X32_RT_TGSIGQUEUEINFO:
            return SIGNAL_IN_DX;
    }
    return NOT_A_SIGNAL_CALL;
}

static __always_inline enum signal_register compat_register(long nr)
{
    switch (nr) {
        case NR_IA32_KILL:
        case NR_IA32_TKILL:
        case NR_IA32_RT_SIGQUEUEINFO:
        case NR_IA32_PIDFD_SEND_SIGNAL:
            return SIGNAL_IN_CX;
        case NR_IA32_TGKILL:
        case NR_IA32_RT_TGSIGQUEUEINFO:
            return SIGNAL_IN_DX;
    }
    return NOT_A_SIGNAL_CALL;
}

static __always_inline bool is_signal_call(long nr)
{
    return native_register(nr) != NOT_A_SIGNAL_CALL || compat_register(nr) != NOT_A_SIGNAL_CALL;
}

static __always_inline __s32 read_signal(struct pt_regs* regs, enum signal_register where)
{
    switch (where) {
        case SIGNAL_IN_CX:
            return (__s32)BPF_CORE_READ(regs, cx);
        case SIGNAL_IN_DX:
            return (__s32)BPF_CORE_READ(regs, dx);
        case SIGNAL_IN_SI:
            return (__s32)BPF_CORE_READ(regs, si);
        case NOT_A_SIGNAL_CALL:
            break;
    }
    return NO_SIGNAL;
}

/*
 * Kernels that give a program the registers of the running task's system call (Linux 5.15)
 * let a signal's own call be read where the signal is generated: the loader then leaves the
 * entry and exit programs below out, and no other system call meets a program of ours. Older
 * kernels note each signal call on its way in and out.
 */
static __always_inline bool reads_call_registers(void)
{
    return bpf_core_enum_value_exists(enum bpf_func_id, BPF_FUNC_task_pt_regs) &&
           bpf_core_enum_value_exists(enum bpf_func_id, BPF_FUNC_get_current_task_btf);
}

/* The calling thread is inside a signal system call for this very signal. */
static __always_inline bool sent_by_call(int sig)
{
    if (!reads_call_registers())
        return noted_call_sends(sig);
    struct pt_regs* regs = (struct pt_regs*)bpf_task_pt_regs(bpf_get_current_task_btf());
    long nr = (long)BPF_CORE_READ(regs, orig_ax);
    return read_signal(regs, native_register(nr)) == sig ||
           read_signal(regs, compat_register(nr)) == sig;
}

/* Membership first: nearly every signal on the machine goes to a process outside the set. */
static __always_inline bool is_attempt(struct task_struct* sender, struct task_struct* target,
                                       int sig)
{
    return status_on() && is_member(target) && sent_by_call(sig) && !is_trusted(sender);
}

SEC("tp_btf/sys_enter")
int BPF_PROG(qv_call_enter, struct pt_regs* regs, long nr)
{
    if (!is_signal_call(nr))
        return 0;
    __u64 thread = bpf_get_current_pid_tgid();
    struct quorvane_call call = {
        .native = read_signal(regs, native_register(nr)),
        .compat = read_signal(regs, compat_register(nr)),
    };
    if (bpf_map_update_elem(&qv_calls, &thread, &call, BPF_NOEXIST) == 0) {
        __u64* calls = bpf_map_lookup_elem(&qv_call_count, &kSingleKey);
        if (calls)
            __sync_fetch_and_add(calls, 1);
    } else if (bpf_map_update_elem(&qv_calls, &thread, &call, BPF_EXIST) != 0) {
        count(QUORVANE_COUNTER_UNTRACKED);
    }
    return 0;
}

SEC("tp_btf/sys_exit")
int BPF_PROG(qv_call_exit, struct pt_regs* regs, long result)
{
    if (!is_signal_call((long)BPF_CORE_READ(regs, orig_ax)))
        return 0;
    __u64 thread = bpf_get_current_pid_tgid();
    if (bpf_map_delete_elem(&qv_calls, &thread) != 0)
        return 0;
    __u64* calls = bpf_map_lookup_elem(&qv_call_count, &kSingleKey);
    if (calls)
        __sync_fetch_and_sub(calls, 1);
    return 0;
}

SEC("tp_btf/signal_generate")
int BPF_PROG(qv_signal, int sig, struct kernel_siginfo* info, struct task_struct* task)
{
    struct task_struct* sender = (struct task_struct*)bpf_get_current_task();
    if (is_attempt(sender, task, sig))
        report_signal(sender, task, sig);
    return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(qv_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm)
{
    if (runs_safe_file(BPF_CORE_READ(bprm, file)))
        add_member(task);
    return 0;
}

/* The child starts with a copy of its parent's credentials, so it joins with the same uids. */
SEC("tp_btf/sched_process_fork")
int BPF_PROG(qv_fork, struct task_struct* parent, struct task_struct* child)
{
    /* A new thread belongs to a process already known. */
    if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid))
        return 0;
    if (is_member(parent))
        add_member(child);
    struct quorvane_trusted* trusted = trusted_entry(parent);
    if (trusted)
        add_trusted(child, trusted->uid, trusted->euid);
    return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(qv_exit, struct task_struct* task)
{
    /* The process ends with its last thread; the count drops before this tracepoint. */
    if (BPF_CORE_READ(task, signal, live.counter) == 0) {
        __u32 tgid = BPF_CORE_READ(task, tgid);
        bpf_map_delete_elem(&qv_members, &tgid);
        bpf_map_delete_elem(&qv_trusted, &tgid);
    }
    return 0;
}

/* A descendant of the agent all the way up with the agent's uids. */
static __always_inline bool descends_from(struct task_struct* task, __u32 agent, __u32 uid,
                                          __u32 euid)
{
    for (int depth = 0; depth < MAX_TREE_DEPTH; depth++) {
        if (!has_uids(task, uid, euid))
            return false;
        struct task_struct* parent = BPF_CORE_READ(task, real_parent);
        if (!parent || parent == task)
            return false;
        if (BPF_CORE_READ(parent, tgid) == agent)
            return true;
        task = parent;
    }
    return false;
}

static __always_inline bool has_member_ancestor(struct task_struct* task)
{
    for (int depth = 0; depth < MAX_TREE_DEPTH; depth++) {
        struct task_struct* parent = BPF_CORE_READ(task, real_parent);
        if (!parent || parent == task)
            return false;
        if (is_member(parent))
            return true;
        task = parent;
    }
    return false;
}

static __always_inline void note_agent(struct task_struct* self)
{
    struct quorvane_agent* agent = bpf_map_lookup_elem(&qv_agent, &kSingleKey);
    struct pid* pid = BPF_CORE_READ(self, thread_pid);
    if (!agent || !pid)
        return;
    unsigned int level = BPF_CORE_READ(pid, level);
    struct upid own = {};
    bpf_core_read(&own, sizeof(own), &pid->numbers[level]);
    agent->pid_ns = (__u64)own.ns;
    agent->level = level;
    agent->tgid = BPF_CORE_READ(self, tgid);
}

/*
 * The loader reads this iterator itself, so the current task is the agent as the kernel knows
 * it, whatever pid namespace the agent runs in. Every process already running is sorted into
 * the two roles; a second pass finds the members whose ancestor came later in the first.
 */
SEC("iter/task")
int qv_scan(struct bpf_iter__task* ctx)
{
    struct task_struct* task = ctx->task;
    if (!task || BPF_CORE_READ(task, pid) != BPF_CORE_READ(task, tgid) ||
        BPF_CORE_READ(task, exit_state) != 0)
        return 0;
    struct task_struct* self = (struct task_struct*)bpf_get_current_task();
    const struct cred* cred = BPF_CORE_READ(self, cred);
    __u32 uid = BPF_CORE_READ(cred, uid.val);
    __u32 euid = BPF_CORE_READ(cred, euid.val);
    __u32 agent = BPF_CORE_READ(self, tgid);
    if (BPF_CORE_READ(task, tgid) == agent) {
        note_agent(self);
        add_trusted(task, uid, euid);
    } else if (descends_from(task, agent, uid, euid)) {
        add_trusted(task, uid, euid);
    }
    if (!is_member(task) &&
        (runs_safe_file(BPF_CORE_READ(task, mm, exe_file)) || has_member_ancestor(task)))
        add_member(task);
    return 0;
}

/* Denial, where BPF LSM programs may load. Signal 0 only probes and is let through. */
SEC("lsm/task_kill")
int BPF_PROG(qv_deny_kill, struct task_struct* task, struct kernel_siginfo* info, int sig,
             const struct cred* cred, int ret)
{
    struct task_struct* sender = (struct task_struct*)bpf_get_current_task();
    /* A credential comes with the kernel's own asynchronous I/O signals. */
    if (ret != 0 || sig == 0 || cred || !is_attempt(sender, task, sig))
        return ret;
    report_signal(sender, task, sig);
    return -EPERM;
}

static __always_inline int guard_file(struct dentry* dentry, struct vfsmount* mnt)
{
    struct task_struct* actor = (struct task_struct*)bpf_get_current_task();
    if (!status_on() || is_trusted(actor))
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
