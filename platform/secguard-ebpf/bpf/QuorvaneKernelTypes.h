#pragma once

/*
 * The kernel's types as far as the eBPF program reads them, written by hand so that the build
 * never depends on the build machine's kernel. libbpf relocates every read by type and field
 * name against the running kernel's BTF when the program loads, so only the names must match
 * the kernel; offsets and the fields left out come from there. Reads copy the size of the field
 * declared here, so each field keeps the kernel's width.
 */

#include <linux/types.h>
#include <stdbool.h>

#define TASK_COMM_LEN 16

typedef __kernel_pid_t pid_t;
typedef unsigned short umode_t;
typedef __u32 dev_t;
typedef unsigned int fmode_t;

typedef struct {
    int counter;
} __attribute__((preserve_access_index)) atomic_t;

typedef struct {
    __u32 val;
} __attribute__((preserve_access_index)) kuid_t;

struct cred {
    kuid_t uid;
    kuid_t euid;
} __attribute__((preserve_access_index));

/* Only ever compared by address. */
struct pid_namespace;

struct upid {
    int nr;
    struct pid_namespace* ns;
} __attribute__((preserve_access_index));

/* A process id at every namespace level from the root down to the one it was made in. */
struct pid {
    unsigned int level;
    struct upid numbers[];
} __attribute__((preserve_access_index));

/* The kernel nests its members in an anonymous struct; libbpf finds them there by name. */
struct mm_struct {
    struct file* exe_file;
} __attribute__((preserve_access_index));

/* The registers of a system call as it entered (x86-64 names). */
struct pt_regs {
    unsigned long cx;
    unsigned long dx;
    unsigned long si;
    unsigned long orig_ax;
} __attribute__((preserve_access_index));

struct signal_struct {
    atomic_t live;
} __attribute__((preserve_access_index));

struct task_struct {
    unsigned int flags;
    int exit_state;
    struct mm_struct* mm;
    pid_t pid;
    pid_t tgid;
    struct task_struct* real_parent;
    struct task_struct* group_leader;
    struct pid* thread_pid;
    __u64 start_boottime;
    const struct cred* cred;
    char comm[TASK_COMM_LEN];
    struct signal_struct* signal;
} __attribute__((preserve_access_index));

/* Kernels before 5.5 name the boot-based start time differently. */
struct task_struct___pre_5_5 {
    __u64 real_start_time;
} __attribute__((preserve_access_index));

/* The common members sit in an anonymous struct, whose order some architectures swap. */
struct kernel_siginfo {
    struct {
        int si_signo;
        int si_errno;
        int si_code;
    };
} __attribute__((preserve_access_index));

struct super_block {
    dev_t s_dev;
} __attribute__((preserve_access_index));

/* Older kernels declare it unsigned long: the same width on a 64-bit target. */
struct inode {
    __u64 i_ino;
} __attribute__((preserve_access_index));

struct dentry {
    struct dentry* d_parent;
    struct inode* d_inode;
    struct super_block* d_sb;
} __attribute__((preserve_access_index));

struct vfsmount {
    struct dentry* mnt_root;
} __attribute__((preserve_access_index));

/* The kernel's private record around each vfsmount, which the program climbs mounts with. */
struct mount {
    struct mount* mnt_parent;
    struct dentry* mnt_mountpoint;
    struct vfsmount mnt;
} __attribute__((preserve_access_index));

struct path {
    struct vfsmount* mnt;
    struct dentry* dentry;
} __attribute__((preserve_access_index));

struct file {
    fmode_t f_mode;
    struct path f_path;
} __attribute__((preserve_access_index));

struct linux_binprm {
    struct file* file;
} __attribute__((preserve_access_index));

struct bpf_iter_meta;

/* The context of a task iterator program: each task in turn, then null once at the end. */
struct bpf_iter__task {
    struct bpf_iter_meta* meta;
    struct task_struct* task;
} __attribute__((preserve_access_index));
