/*
 * Finds the Linux distribution's name and version in the os-release files. An override set through
 * SetOSInfo is asked first and replaces the whole lookup; otherwise the fields are read into a
 * map, from which the name is put into one common spelling. Nothing is cached, so each call
 * without an override reads the file again.
 */
#include "OSInfo.h"

#include <map>
#include <vector>

#include "FileUtil.h"
#include "HostOverrides.h"
#include "HostTestControl.h"
#include "StringUtil.h"

namespace zyn {
namespace {

// Tried in this order; the first file that can be read is used alone, even if it lacks a key.
constexpr const char* kOsReleaseFiles[] = {"/etc/os-release", "/usr/lib/os-release"};
constexpr std::size_t kOsReleaseLimit = 64 * 1024;
constexpr char kIdKey[] = "ID";
constexpr char kVersionIdKey[] = "VERSION_ID";
// Keys whose text tells a CentOS Stream from a classic CentOS with the same ID.
constexpr const char* kStreamKeys[] = {"NAME", "VERSION", "PRETTY_NAME"};
constexpr char kStreamWord[] = "stream";
constexpr char kCentosId[] = "centos";
constexpr char kCentosStreamName[] = "centos_stream";

struct IdRename {
    const char* id;
    const char* name;
};

constexpr IdRename kIdRenames[] = {
    {"rocky", "rocky_linux"},
};

// A shell-style value: quotes removed, backslash escapes resolved inside double quotes.
std::string UnquoteValue(const std::string& raw)
{
    const std::string value = CStringUtil::stringTrimmed(raw);
    // Without the same quote at both ends, the trimmed text is returned with any quotes and
    // backslashes in it.
    if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') ||
        value.back() != value.front()) {
        return value;
    }
    const bool escapes = value.front() == '"';
    std::string text;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        // The escaped character is taken as it stands, so "a\"b" gives a"b. A backslash right
        // before the closing quote stays, as skipping it would add that quote to the text.
        if (escapes && value[i] == '\\' && i + 2 < value.size()) {
            ++i;
        }
        text += value[i];
    }
    return text;
}

bool ReadOsRelease(std::map<std::string, std::string>& fields)
{
    for (const char* file : kOsReleaseFiles) {
        std::vector<std::string> lines;
        if (!CFileUtil::ReadFileLineToList(file, lines, kOsReleaseLimit)) {
            continue;
        }
        for (const std::string& line : lines) {
            const std::size_t equal = line.find('=');
            if (equal != std::string::npos && !CStringUtil::StartWith(line, "#", false)) {
                // When a key appears twice, the later line wins.
                fields[CStringUtil::stringTrimmed(line.substr(0, equal))] =
                    UnquoteValue(line.substr(equal + 1));
            }
        }
        return true;
    }
    return false;
}

std::string Field(const std::map<std::string, std::string>& fields, const std::string& key)
{
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

bool MentionsStream(const std::map<std::string, std::string>& fields)
{
    for (const char* key : kStreamKeys) {
        std::string lower;
        CStringUtil::ToLower(Field(fields, key), lower);
        if (lower.find(kStreamWord) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string DistributionName(const std::map<std::string, std::string>& fields)
{
    std::string name;
    CStringUtil::ToLower(Field(fields, kIdKey), name);
    // Gives names like opensuse_leap for opensuse-leap.
    name = CStringUtil::stringReplace(name, "-", "_");
    for (const IdRename& rename : kIdRenames) {
        if (name == rename.id) {
            return rename.name;
        }
    }
    // An ID of centos becomes centos_stream if, say, NAME is "CentOS Stream"; an unlisted ID
    // passes through.
    return name == kCentosId && MentionsStream(fields) ? kCentosStreamName : name;
}

}  // namespace

namespace detail {

CHostOverride<OSInfoValue>& OSInfoOverride()
{
    static CHostOverride<OSInfoValue> s_override;
    return s_override;
}

}  // namespace detail

bool COSInfo::GetLinuxOSInfo(std::string& name, std::string& version)
{
    detail::OSInfoValue forced;
    if (detail::OSInfoOverride().Get(forced)) {
        name = forced.name;
        version = forced.version;
        // A forced failure still fills both outputs.
        return forced.ok;
    }
    std::map<std::string, std::string> fields;
    if (!ReadOsRelease(fields)) {
        return false;
    }
    name = DistributionName(fields);
    version = Field(fields, kVersionIdKey);
    // A missing ID is a failure, though both outputs have been overwritten by then; a missing
    // version only leaves that text empty.
    return !name.empty();
}

namespace test {

void SetOSInfo(const std::string& name, const std::string& version, bool ok)
{
    detail::OSInfoOverride().Set(detail::OSInfoValue{name, version, ok});
}

}  // namespace test
}  // namespace zyn
