#pragma once

#include <cstddef>
#include <cstdint>

namespace zyn {

// How much the channel keeps for a console that is away; past either bound the oldest
// messages go first, and their count is reported once the console is back.
struct OutboxLimits {
    std::size_t maxMessages = 10000;
    uint64_t maxBytes = 16ULL << 20;
};

}  // namespace zyn
