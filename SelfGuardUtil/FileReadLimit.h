#pragma once

#include <cstddef>

// Upper bound of every whole-file read of proc files, kernel configurations and module images.
constexpr std::size_t kMaxWholeFileSize = 104857600;
