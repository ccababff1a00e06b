#pragma once

/*
 * What the eBPF loader libsecguard.so tells about its program beyond the operations table: for
 * monitoring, benchmarks and tests, reached with dlsym on the library already loaded.
 */

#include <stdint.h>

#include "EbpfLoader.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SECGUARD_EBPF_MAX_PROGRAMS 64
#define SECGUARD_EBPF_PIN_PATH_LEN 128

struct secguard_ebpf_status {
    uint64_t delivered; /* records handed to the event callback by the latest run */
    uint64_t dropped;   /* records the full ring buffer could not take in that run */
    uint64_t untracked; /* entries the program's full maps could not take in that run */
    uint32_t refusing;  /* non-zero: BPF LSM refuses, not only reports */
    uint32_t program_count;
    uint32_t program_ids[SECGUARD_EBPF_MAX_PROGRAMS]; /* kernel ids of its programs */
    uint64_t map_changes; /* changes others made to its maps, found and undone in that run */
    /* non-zero: the kernel gives the signal program no registers of the running call, so
       programs note every signal call on its way in and out, and every system call meets them */
    uint32_t notes_calls;
    /* where the records wait for the next run when this one ends without a stop; empty when
       they are not kept */
    char records_pin[SECGUARD_EBPF_PIN_PATH_LEN];
};

/* The latest run's figures, its programs even after it ended; -ESRCH before the first run. */
EBPF_LOADER_EXPORT int secguard_ebpf_get_status(struct secguard_ebpf_status* status);

#ifdef __cplusplus
}
#endif
