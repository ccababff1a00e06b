/*
 * Derives kernel version facts from the text fields of uname. Each query takes a fresh record
 * through the kernel call table, cuts the field at its end and then splits it or keeps a leading
 * run of characters. No state is kept between calls, and a failed uname shows up as empty text.
 */
#include "SelfGuardUtil/OSVersion.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "SelfGuardUtil/KernelCalls.h"
#include "StringUtil.h"

namespace {

constexpr char kX86_64Machine[] = "x86_64";
constexpr char kVersionSeparator[] = ".";
constexpr char kRevisionSeparator[] = "-";
constexpr std::size_t kMajorPart = 0;
constexpr std::size_t kMinorPart = 1;
constexpr std::size_t kRevisionPart = 1;

// A zeroed record stays empty when uname fails, so every reader then reports false.
utsname ReadUname()
{
    utsname name;
    std::memset(&name, 0, sizeof(name));
    GetKernelCalls().pfnUname(&name);
    return name;
}

// The kernel terminates every field, but a field is never read past its end.
template <std::size_t N>
std::string_view FieldText(const char (&field)[N])
{
    return std::string_view(field, strnlen(field, N));
}

std::string KernelRelease()
{
    // The view points into a temporary record that dies with this statement, so the text is copied
    // out at once.
    return std::string(FieldText(ReadUname().release));
}

bool IsDigit(char character)
{
    return character >= '0' && character <= '9';
}

bool IsVersionCharacter(char character)
{
    return IsDigit(character) || character == kVersionSeparator[0];
}

// Stops at the first character `keep` rejects: the result is empty when that is the first one, and
// the whole text when there is none.
std::string LeadingRun(const std::string& text, bool (*keep)(char))
{
    return std::string(text.begin(), std::find_if_not(text.begin(), text.end(), keep));
}

// The leading number as the host converts it; a part that is no number gives 0.
unsigned int ToUnsigned(const std::string& text)
{
    bool ok = false;
    // `ok` is only there because the call takes it; its value is not looked at.
    return static_cast<unsigned int>(zyn::CStringUtil::StringToUInt(text, &ok, 10));
}

}  // namespace

bool OSVersion::GetKernelRelease(std::string& release)
{
    release = KernelRelease();
    return !release.empty();
}

bool OSVersion::Isx86_64()
{
    const utsname name = ReadUname();
    return FieldText(name.machine).find(kX86_64Machine) != std::string_view::npos;
}

bool OSVersion::GetKernelVersion(int& major, int& minor)
{
    const std::vector<std::string> parts =
        zyn::CStringUtil::StringSplit(KernelRelease(), kVersionSeparator, false);
    // Both outputs stay untouched when the release has fewer than two parts.
    if (parts.size() <= kMinorPart) {
        return false;
    }
    major = static_cast<int>(ToUnsigned(parts[kMajorPart]));
    minor = static_cast<int>(ToUnsigned(parts[kMinorPart]));
    return true;
}

bool OSVersion::GetKernelVersion(std::string& version)
{
    // "5.10.134-13.x86_64" stops at the "-", which is neither digit nor dot.
    version = LeadingRun(zyn::CStringUtil::stringTrimmed(KernelRelease()), IsVersionCharacter);
    return !version.empty();
}

bool OSVersion::GetReviseVersion(std::string& revision)
{
    const std::vector<std::string> parts = zyn::CStringUtil::StringSplit(
        zyn::CStringUtil::stringTrimmed(KernelRelease()), kRevisionSeparator, false);
    // "6.8.0-31-generic" splits into "6.8.0", "31" and "generic", and the second part is taken. A
    // release without "-" leaves the revision empty, and the result is false.
    const std::string revised = parts.size() > kRevisionPart ? parts[kRevisionPart] : std::string();
    revision = LeadingRun(revised, IsDigit);
    return !revision.empty();
}
