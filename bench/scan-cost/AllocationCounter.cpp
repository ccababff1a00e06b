/*
 * Keeps running figures of heap use: the wrappers below call the C library's allocator and report
 * blocks to NoteAllocated and NoteFreed, which update atomic counters shared by all threads. A
 * measurement calls ResetAllocationCount, does its work, then reads AllocationsSinceReset; the
 * peak is given relative to the bytes live at the reset. Under a sanitizer the wrappers are left
 * out and AllocationsCounted tells so.
 */
#include "AllocationCounter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace sgbench {
namespace {

std::atomic<uint64_t> s_nCalls{0};
std::atomic<std::size_t> s_nLive{0};
std::atomic<std::size_t> s_nPeak{0};
std::atomic<std::size_t> s_nLiveAtReset{0};

}  // namespace

void NoteAllocated(void* block)
{
    if (block == nullptr) {
        return;
    }
    s_nCalls.fetch_add(1, std::memory_order_relaxed);
    // free() is given no size, so both sides ask for the block's usable size; that way a block
    // takes off what it added.
    const std::size_t size = malloc_usable_size(block);
    const std::size_t live = s_nLive.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t peak = s_nPeak.load(std::memory_order_relaxed);
    // A failed exchange loads the current peak, so the loop ends once this value is stored or
    // another thread's is at least as high.
    while (live > peak && !s_nPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

void NoteFreed(void* block)
{
    if (block != nullptr) {
        s_nLive.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
    }
}

void ResetAllocationCount()
{
    const std::size_t live = s_nLive.load();
    s_nLiveAtReset.store(live);
    s_nPeak.store(live);
    s_nCalls.store(0);
}

AllocationFigures AllocationsSinceReset()
{
    const std::size_t atReset = s_nLiveAtReset.load();
    const std::size_t peak = s_nPeak.load();
    return {s_nCalls.load(), peak > atReset ? peak - atReset : 0};
}

}  // namespace sgbench

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

bool sgbench::AllocationsCounted()
{
    return false;
}

#else

bool sgbench::AllocationsCounted()
{
    return true;
}

// glibc's own entry points, which its malloc forwards to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) noexcept
{
    void* block = __libc_malloc(size);
    sgbench::NoteAllocated(block);
    return block;
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    void* block = __libc_calloc(count, size);
    sgbench::NoteAllocated(block);
    return block;
}

void* realloc(void* block, std::size_t size) noexcept
{
    // Taken off first, because the old block's size cannot be read once it has been moved.
    sgbench::NoteFreed(block);
    void* moved = __libc_realloc(block, size);
    // A failed realloc leaves the old block in place, so that one is counted again; a null result
    // for size 0 adds nothing.
    sgbench::NoteAllocated(moved != nullptr || size == 0 ? moved : block);
    return moved;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    void* block = __libc_memalign(alignment, size);
    sgbench::NoteAllocated(block);
    return block;
}

void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    return aligned_alloc(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept
{
    void* block = __libc_memalign(alignment, size);
    if (block == nullptr) {
        return ENOMEM;
    }
    sgbench::NoteAllocated(block);
    *result = block;
    return 0;
}

void free(void* block) noexcept
{
    sgbench::NoteFreed(block);
    __libc_free(block);
}
}

#endif
