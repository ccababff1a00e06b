/*
 * Turns the raw bytes of a fuzz input into the texts a target works on. Sections and lines go
 * through one splitting helper, which keeps empty pieces, so a section's index does not shift when
 * an earlier one is empty. Short input is no error: a section past the end reads as empty text.
 */
#include "common/FuzzInput.h"

namespace sgfuzz {

namespace {

constexpr char kLineFeed = '\n';
constexpr char kSpace = ' ';
constexpr char kSlash = '/';
constexpr std::size_t kMaxEntryName = 255;

// N matches give N + 1 pieces, so empty text gives one empty piece. Matches do not overlap:
// "a\n%%\n%%\nb" yields "a" and "%%\nb". The separator must not be empty, or the loop would never
// advance.
std::vector<std::string> Split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> pieces;
    std::string::size_type begin = 0;
    for (std::string::size_type end = text.find(separator); end != std::string::npos;
         end = text.find(separator, begin)) {
        pieces.push_back(text.substr(begin, end - begin));
        begin = end + separator.size();
    }
    pieces.push_back(text.substr(begin));
    return pieces;
}

}  // namespace

std::string InputText(const uint8_t* data, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

std::vector<std::string> SplitSections(const uint8_t* data, std::size_t size)
{
    return Split(InputText(data, size), kSectionSeparator);
}

std::string Section(const std::vector<std::string>& sections, std::size_t index)
{
    return index < sections.size() ? sections[index] : std::string();
}

bool HasFlag(const std::string& flags, char flag)
{
    return flags.find(flag) != std::string::npos;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    return Split(text, std::string(1, kLineFeed));
}

std::pair<std::string, std::string> SplitWord(const std::string& text)
{
    const std::string::size_type space = text.find(kSpace);
    if (space == std::string::npos) {
        return {text, std::string()};
    }
    return {text.substr(0, space), text.substr(space + 1)};
}

// A zero byte is refused because it would cut the name short as a C string.
bool IsEntryName(const std::string& name)
{
    return !name.empty() && name.size() <= kMaxEntryName && name != "." && name != ".." &&
           name.find(kSlash) == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace sgfuzz
