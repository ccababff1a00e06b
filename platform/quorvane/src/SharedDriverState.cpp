/*
 * Turns the shared state into text and back, one "key value" line per item after a header with a
 * magic word and a format number. Free text travels as hex, so spaces and line breaks in it cannot
 * upset the parsing, which splits on both. Encoding keeps the order of the lists, so an unchanged
 * state gives the same text again and callers can compare texts to detect a change. The module
 * image is not part of the text.
 */
#include "SharedDriverState.h"

#include <sstream>

namespace quorvane {

namespace {

constexpr char kMagic[] = "quorvane-state";
constexpr int kFormat = 1;
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr int kBase16 = 16;
constexpr unsigned int kNibbleShift = 4;
constexpr unsigned char kNibbleMask = 0xf;

std::string Hex(const std::string& bytes)
{
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Without the cast a byte such as 0xff could be negative as a char and index before the
        // digits; as unsigned it gives 15 and 15, "ff".
        const auto byte = static_cast<unsigned char>(c);
        hex += kHexDigits[byte >> kNibbleShift];
        hex += kHexDigits[byte & kNibbleMask];
    }
    return hex;
}

int Nibble(char digit)
{
    // The length of 16 keeps the terminating null out of the search. Only lowercase digits match,
    // as Hex writes them.
    const char* found = std::char_traits<char>::find(kHexDigits, kBase16, digit);
    return found == nullptr ? -1 : static_cast<int>(found - kHexDigits);
}

// "2f61" becomes "/a": 2 and 15 give 0x2f, 6 and 1 give 0x61. On a bad digit bytes keeps what was
// decoded before it.
bool Unhex(const std::string& hex, std::string& bytes)
{
    if (hex.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (std::size_t index = 0; index < hex.size(); index += 2) {
        const int high = Nibble(hex[index]);
        const int low = Nibble(hex[index + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes += static_cast<char>((high << kNibbleShift) | low);
    }
    return true;
}

// "-" stands for an empty text, so every line has its value.
std::string HexField(const std::string& text)
{
    // Reading an empty value with >> would fail and reject the whole state. The dash cannot be
    // mistaken for hex.
    return text.empty() ? "-" : Hex(text);
}

bool ReadHexField(std::istream& in, std::string& text)
{
    std::string hex;
    if (!(in >> hex)) {
        return false;
    }
    if (hex == "-") {
        text.clear();
        return true;
    }
    return Unhex(hex, text);
}

// Applies one line to the state. Single values overwrite, so a repeated key keeps the last one,
// while safe, event and opener lines append in file order.
bool ReadLine(const std::string& key, std::istream& in, SharedDriverState& state)
{
    DriverState& driver = state.driver;
    std::string text;
    int number = 0;
    if (key == "loaded" || key == "hooks") {
        if (!(in >> number)) {
            return false;
        }
        (key == "loaded" ? driver.loaded : driver.hooksAttached) = number != 0;
        return true;
    }
    if (key == "status") {
        return static_cast<bool>(in >> driver.status);
    }
    if (key == "workmode") {
        return static_cast<bool>(in >> driver.workMode);
    }
    if (key == "version") {
        return static_cast<bool>(in >> driver.version);
    }
    if (key == "parameters") {
        return ReadHexField(in, driver.parameters);
    }
    if (key == "release") {
        return ReadHexField(in, state.release);
    }
    if (key == "safe" || key == "event") {
        if (!ReadHexField(in, text)) {
            return false;
        }
        if (key == "safe") {
            driver.safePaths.push_back(text);
        } else {
            driver.events.push_back(text);
        }
        return true;
    }
    if (key == "opener") {
        DeviceOpener opener;
        if (!(in >> opener.pid >> opener.fd)) {
            return false;
        }
        state.openers.push_back(opener);
        return true;
    }
    // An unknown or empty key rejects the whole text, so a new key in EncodeSharedState needs its
    // branch here.
    return false;
}

}  // namespace

std::string EncodeSharedState(const SharedDriverState& state)
{
    const DriverState& driver = state.driver;
    std::ostringstream out;
    out << kMagic << ' ' << kFormat << '\n'
        << "loaded " << (driver.loaded ? 1 : 0) << '\n'
        << "hooks " << (driver.hooksAttached ? 1 : 0) << '\n'
        << "status " << driver.status << '\n'
        << "workmode " << driver.workMode << '\n'
        << "version " << driver.version << '\n'
        << "parameters " << HexField(driver.parameters) << '\n'
        << "release " << HexField(state.release) << '\n';
    for (const std::string& path : driver.safePaths) {
        out << "safe " << HexField(path) << '\n';
    }
    for (const DeviceOpener& opener : state.openers) {
        out << "opener " << opener.pid << ' ' << opener.fd << '\n';
    }
    for (const std::string& event : driver.events) {
        out << "event " << HexField(event) << '\n';
    }
    return out.str();
}

bool DecodeSharedState(const std::string& text, SharedDriverState& state)
{
    // Filled separately and copied out at the end, so a failed decode leaves the caller's state
    // untouched.
    SharedDriverState read;
    std::istringstream in(text);
    std::string line;
    bool first = true;
    // Empty text has no lines and skips the header check, so it decodes to a default state.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (first) {
            int format = 0;
            // Only format 1 is accepted: "quorvane-state 2" fails here before any value is read.
            if (key != kMagic || !(fields >> format) || format != kFormat) {
                return false;
            }
            first = false;
            continue;
        }
        if (!ReadLine(key, fields, read)) {
            return false;
        }
    }
    state = read;
    return true;
}

}  // namespace quorvane
