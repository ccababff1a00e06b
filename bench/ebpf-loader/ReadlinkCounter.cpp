/*
 * Puts a counting readlink in front of the C library's: each call adds one to an atomic counter,
 * then goes on to the real function.
 */
#include "ReadlinkCounter.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>

namespace {

using ReadlinkFn = ssize_t (*)(const char*, char*, size_t);

std::atomic<uint64_t> s_nCalls{0};

ReadlinkFn RealReadlink()
{
    // RTLD_NEXT skips the definition below, which would otherwise call itself.
    static const auto s_real = reinterpret_cast<ReadlinkFn>(dlsym(RTLD_NEXT, "readlink"));
    return s_real;
}

}  // namespace

uint64_t sgbench::ReadlinkCalls()
{
    return s_nCalls.load();
}

extern "C" ssize_t readlink(const char* path, char* buffer, size_t size) noexcept
{
    s_nCalls.fetch_add(1, std::memory_order_relaxed);
    return RealReadlink()(path, buffer, size);
}
