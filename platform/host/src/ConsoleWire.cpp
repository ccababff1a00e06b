/*
 * Turns console messages into one-line JSON objects and back, and cuts received bytes into such
 * lines. Encoding escapes line feeds inside texts and ends with a real one, so the splitter can
 * find message borders by that byte alone. On the receiving side Append takes raw bytes, Next
 * yields complete lines until it returns false, and DecodeConsoleMessage parses one line. Origin
 * and sequence number are optional members, which StampConsoleLine can also insert into a line
 * already encoded.
 */
#include "ConsoleWire.h"

#include <json/json.h>

#include <cstring>
#include <exception>
#include <memory>

namespace zyn {

namespace {

constexpr char kNameKey[] = "name";
constexpr char kBodyKey[] = "body";
constexpr char kTraceIdKey[] = "traceId";
constexpr char kChannelKey[] = "channel";
constexpr char kOriginKey[] = "origin";
constexpr char kSeqKey[] = "seq";
constexpr char kServerChannel[] = "server";
constexpr char kLocalChannel[] = "local";
constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';

struct ChannelName {
    ConsoleChannel channel;
    const char* name;
};

constexpr ChannelName kChannelNames[] = {
    {ConsoleChannel::SERVER, kServerChannel},
    {ConsoleChannel::LOCAL, kLocalChannel},
};

const char* NameOf(ConsoleChannel channel)
{
    for (const ChannelName& entry : kChannelNames) {
        if (entry.channel == channel) {
            return entry.name;
        }
    }
    // A channel value outside the table is sent as the server channel.
    return kServerChannel;
}

bool ChannelOf(const std::string& name, ConsoleChannel& channel)
{
    for (const ChannelName& entry : kChannelNames) {
        if (name == entry.name) {
            channel = entry.channel;
            return true;
        }
    }
    return false;
}

// Absent members read as empty; present ones must be strings.
bool OptionalString(const Json::Value& root, const char* key, std::string& out)
{
    // The const lookup gives a null value for an absent key, so an explicit JSON null is treated
    // the same way.
    const Json::Value& value = root[key];
    if (value.isNull()) {
        out.clear();
        return true;
    }
    if (!value.isString()) {
        return false;
    }
    out = value.asString();
    return true;
}

bool OptionalSeq(const Json::Value& root, uint64_t& seq)
{
    const Json::Value& value = root[kSeqKey];
    if (value.isNull()) {
        seq = 0;
        return true;
    }
    // Zero stands for "no number", so an explicit 0 is refused, as are negative and fractional
    // values and strings.
    if (!value.isUInt64() || value.asUInt64() == 0) {
        return false;
    }
    seq = value.asUInt64();
    return true;
}

// Works on local copies and assigns the outputs only after the last check, so a refused message
// leaves the caller's values as they were.
bool ReadMessage(const Json::Value& root, ConsoleMessage& message, ConsoleNumber& number)
{
    if (!root.isObject() || !root[kNameKey].isString()) {
        return false;
    }
    ConsoleMessage read;
    read.name = root[kNameKey].asString();
    std::string channel;
    if (read.name.empty() || !OptionalString(root, kBodyKey, read.body) ||
        !OptionalString(root, kTraceIdKey, read.traceId) ||
        !OptionalString(root, kChannelKey, channel)) {
        return false;
    }
    ConsoleNumber numbered;
    if (!OptionalString(root, kOriginKey, numbered.origin) || !OptionalSeq(root, numbered.seq)) {
        return false;
    }
    // A missing or empty channel keeps the default of ConsoleMessage, while an unknown name
    // refuses the message.
    if (!channel.empty() && !ChannelOf(channel, read.channel)) {
        return false;
    }
    message = read;
    number = numbered;
    return true;
}

}  // namespace

std::string EncodeConsoleMessage(const ConsoleMessage& message, const ConsoleNumber& number)
{
    Json::Value root(Json::objectValue);
    root[kNameKey] = message.name;
    root[kBodyKey] = message.body;
    root[kTraceIdKey] = message.traceId;
    root[kChannelKey] = NameOf(message.channel);
    if (!number.origin.empty()) {
        root[kOriginKey] = number.origin;
    }
    if (number.seq != 0) {
        root[kSeqKey] = Json::UInt64(number.seq);
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    // Line feeds inside the texts are escaped, so the object stays on its line.
    return Json::writeString(builder, root) + kLineFeed;
}

// Avoids parsing and encoding the text again: origin ab and seq 7 turn {"name":"x"} into
// {"origin":"ab","seq":7,"name":"x"}. The line must be an object with at least one member, because
// a comma follows the number, and must not carry an origin or seq yet, or the key would appear
// twice.
std::string StampConsoleLine(const std::string& line, const std::string& origin, uint64_t seq)
{
    // The object's opening brace comes first; the two members go right after it. The origin
    // is hex text, which needs no escaping.
    return "{\"" + std::string(kOriginKey) + "\":\"" + origin + "\",\"" + kSeqKey +
           "\":" + std::to_string(seq) + "," + line.substr(1);
}

// Edge: a call into jsoncpp, whose reader throws on a nesting beyond its limit.
bool DecodeConsoleMessage(const std::string& line, ConsoleMessage& message,
                          ConsoleNumber& number) noexcept
{
    try {
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value root;
        std::string errors;
        return reader->parse(line.data(), line.data() + line.size(), &root, &errors) &&
               ReadMessage(root, message, number);
    } catch (const std::exception&) {
        return false;
    }
}

bool DecodeConsoleMessage(const std::string& line, ConsoleMessage& message) noexcept
{
    ConsoleNumber ignored;
    return DecodeConsoleMessage(line, message, ignored);
}

// Checks line lengths over the new bytes only, with m_nOpenLength carrying the length of the
// unfinished line between calls. With 3 bytes open, "ab\ncd" completes a line of 5 and leaves 2
// open.
bool CConsoleLineSplitter::Append(const char* data, std::size_t size)
{
    m_strBuffer.append(data, size);
    for (std::size_t begin = 0; begin < size;) {
        const char* found =
            static_cast<const char*>(std::memchr(data + begin, kLineFeed, size - begin));
        const std::size_t end = found == nullptr ? size : static_cast<std::size_t>(found - data);
        const std::size_t lineLength = m_nOpenLength + (end - begin);
        if (lineLength > kConsoleMaxLineBytes) {
            return false;
        }
        m_nOpenLength = found == nullptr ? lineLength : 0;
        // Steps over the line feed; without one, end equals size and the loop finishes.
        begin = end + 1;
    }
    return true;
}

// An unfinished line stays buffered for a later Append. "ab\r\n" yields "ab", and a blank line
// yields an empty string with true.
bool CConsoleLineSplitter::Next(std::string& line)
{
    const std::size_t end = m_strBuffer.find(kLineFeed);
    if (end == std::string::npos) {
        return false;
    }
    line.assign(m_strBuffer, 0, end);
    m_strBuffer.erase(0, end + 1);
    if (!line.empty() && line.back() == kCarriageReturn) {
        line.pop_back();
    }
    return true;
}

}  // namespace zyn
