#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sgfuzz {

// An input that stands for several files or fields holds them as sections, one after another,
// separated by a line "%%"; the dictionaries carry the separator.
inline constexpr char kSectionSeparator[] = "\n%%\n";

// The whole input as one text.
std::string InputText(const uint8_t* data, std::size_t size);
std::vector<std::string> SplitSections(const uint8_t* data, std::size_t size);
// The section at `index`; "" when the input has fewer.
std::string Section(const std::vector<std::string>& sections, std::size_t index);
// A section of single-letter switches.
bool HasFlag(const std::string& flags, char flag);
// The lines of `text`, without their line feeds.
std::vector<std::string> SplitLines(const std::string& text);
// `text` up to its first space, and what follows that space.
std::pair<std::string, std::string> SplitWord(const std::string& text);
// A name the fixture may put into a directory as one entry: no separator, not "." or "..".
bool IsEntryName(const std::string& name);

}  // namespace sgfuzz
