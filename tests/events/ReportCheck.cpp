/*
 * Parses report text as JSON, recording a test failure when that does not work, and checks UTF-8
 * by stepping through a string one decoded sequence at a time until the end or the first malformed
 * one.
 */
#include "ReportCheck.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdint>
#include <memory>

namespace sgtest {
namespace {

struct Utf8Form {
    unsigned char leadMask;
    unsigned char leadBits;
    std::size_t length;
    // Smallest code point that needs this length; anything lower is an overlong form.
    uint32_t minimum;
};

constexpr Utf8Form kUtf8Forms[] = {
    {0xE0, 0xC0, 2, 0x80},
    {0xF0, 0xE0, 3, 0x800},
    {0xF8, 0xF0, 4, 0x10000},
};

// Length of the valid sequence at `at`, 0 when there is none.
std::size_t SequenceLength(const std::string& text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return 1;
    }
    for (const Utf8Form& form : kUtf8Forms) {
        if ((lead & form.leadMask) != form.leadBits) {
            continue;
        }
        // Must precede the loop, which reads up to length - 1 bytes past the lead.
        if (at + form.length > text.size()) {
            return 0;
        }
        uint32_t code = lead & static_cast<unsigned char>(~form.leadMask);
        for (std::size_t i = 1; i < form.length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) {
                return 0;
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
        // C0 AF decodes to 0x2F, below 0x80, and F4 90 80 80 to 0x110000, so both give 0.
        return code < form.minimum || code > 0x10FFFF || surrogate ? 0 : form.length;
    }
    // Reached by leads 0x80 to 0xBF and 0xF8 upwards, which match no form.
    return 0;
}

}  // namespace

Json::Value ParseJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    // Without this, text after the first complete value would be accepted.
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        // Non-fatal, so the caller still gets a value back and continues.
        ADD_FAILURE() << "not valid JSON (" << errors << "):\n" << text;
    }
    return value;
}

bool IsValidUtf8(const std::string& text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = SequenceLength(text, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

}  // namespace sgtest
