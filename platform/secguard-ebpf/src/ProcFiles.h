#pragma once

#include <cstddef>
#include <string>

// Reads a whole small file (a /proc file) into `content`, at most `limit` bytes; -errno on
// failure.
int ReadProcFile(const std::string& path, std::size_t limit, std::string& content);
