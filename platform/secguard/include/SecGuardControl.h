#pragma once

/*
 * Test control of the loader stand-in libsecguard.so. Tests reach these functions only
 * through dlopen(<library path>, RTLD_NOLOAD) and dlsym of the copy the module loaded; no
 * executable links the library.
 */

#include <stddef.h>

#include "EbpfLoader.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the next start of the program looks like to start_status and is_running. */
enum secguard_test_start {
    SECGUARD_TEST_START_RUNNING = 0,     /* running as soon as asked */
    SECGUARD_TEST_START_AFTER_POLLS = 1, /* value: is_running polls answered 0 before running */
    SECGUARD_TEST_START_FAILS = 2,       /* value: the negative start status; run returns it */
    SECGUARD_TEST_START_NEVER = 3,       /* never running; start status stays 0 */
};

/*
 * Sets the outcome of the next run and forgets the polls counted so far. It also announces
 * that run: until it begins, is_running waits for it (at most 5 s) before it answers, so a
 * test whose sleeps return at once sees the same answers whatever the scheduling. Returns 0;
 * -EINVAL for an unknown outcome or a FAILS value that is not negative; -EBUSY while a run is
 * in progress.
 */
EBPF_LOADER_EXPORT int secguard_test_set_start(int outcome, int value);

/* What command answers from now on while a program runs (initially 0). */
EBPF_LOADER_EXPORT void secguard_test_set_command_result(int result);

/* Non-zero: stop is counted but no longer ends a run (a loader that misses the stop). */
EBPF_LOADER_EXPORT void secguard_test_set_stop_ignored(int ignored);

/*
 * Hands the record to the registered event callback on the calling thread and returns the
 * callback's result; -ENOENT when no callback is registered.
 */
EBPF_LOADER_EXPORT int secguard_test_deliver_event(const struct ebpf_loader_event* event);

/*
 * Hands copies of the records to the run in progress, which delivers them to the callback in
 * order from its own thread. Returns 0; -ESRCH when no run is in progress; -ENOMEM.
 */
EBPF_LOADER_EXPORT int secguard_test_queue_events(const struct ebpf_loader_event* events,
                                                  size_t count);

/* Commands received so far, oldest first, each a byte copy of the record passed. */
EBPF_LOADER_EXPORT size_t secguard_test_command_count(void);
/* Copies command `index` into *out; -ERANGE when there is no such command. */
EBPF_LOADER_EXPORT int secguard_test_get_command(size_t index, struct ebpf_loader_cmd* out);

/*
 * The object path of the latest run, NUL-terminated and cut to size - 1 bytes; returns its
 * full length (0 when run was never called).
 */
EBPF_LOADER_EXPORT size_t secguard_test_object_path(char* buffer, size_t size);

/* How many times stop has been called since the library was loaded. */
EBPF_LOADER_EXPORT unsigned int secguard_test_stop_count(void);

#ifdef __cplusplus
}
#endif
