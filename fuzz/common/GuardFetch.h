#pragma once

#include <cstddef>

namespace sgfuzz {

// The guard loop's fetch-and-report step on a fresh guard object, repeated until the back-end
// has no event left, but at most most + 1 times; the number of events fetched.
std::size_t FetchEvents(bool kernelMode, std::size_t most);

}  // namespace sgfuzz
