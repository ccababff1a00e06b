#pragma once

#include <cstddef>

// Whole transfers on descriptors, retried across signals and short writes. Failures leave
// errno set.

bool WriteFully(int fd, const char* data, std::size_t size);

// Copies everything `from` still holds to `to`; more than `limit` bytes fail (EFBIG), as a
// cut copy would be some other file.
bool CopyBounded(int from, int to, std::size_t limit);
