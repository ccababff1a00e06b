#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DriverContract.h"

namespace quorvane {

// Where the driver puts each field of an event record (little-endian, kEventRecordSize bytes).
namespace record {
constexpr std::size_t kSize = 0;          // u16
constexpr std::size_t kHeaderTag = 2;     // u16
constexpr std::size_t kType = 4;          // u32
constexpr std::size_t kTime = 8;          // u64
constexpr std::size_t kSrcPid = 20;       // i32
constexpr std::size_t kSrcComm = 24;      // char[16]
constexpr std::size_t kSrcPath = 40;      // char[256]
constexpr std::size_t kParentPid = 300;   // i32
constexpr std::size_t kParentComm = 304;  // char[16]
constexpr std::size_t kParentPath = 320;  // char[256]
constexpr std::size_t kDstPid = 580;      // i32, process events
constexpr std::size_t kDstComm = 584;     // char[16], process events
constexpr std::size_t kSignal = 600;      // i32, kill
constexpr std::size_t kPath = 576;        // char[256], file events
constexpr std::size_t kPath2 = 832;       // char[256], rename and link
constexpr std::size_t kArg = 832;         // open, truncate, chmod, chattr
constexpr std::size_t kCommLength = 16;
constexpr std::size_t kPathLength = 256;
constexpr uint16_t kHeaderTagValue = 2;
static_assert(kPath2 + kPathLength == kEventRecordSize, "the record ends with its second path");
}  // namespace record

// One tamper attempt as the driver reports it. Texts longer than their field are cut so that
// the field keeps its terminating zero.
struct TamperAttempt {
    std::string type;  // kill, ptrace, open, truncate, rename, unlink, link, chmod, chattr
    uint64_t time = 0;
    int32_t srcPid = 0;
    std::string srcComm;
    std::string srcPath;
    int32_t parentPid = 0;
    std::string parentComm;
    std::string parentPath;
    int32_t dstPid = 0;   // kill, ptrace
    std::string dstComm;  // kill, ptrace
    int32_t signal = 0;   // kill
    std::string path;     // file events: the protected file (the old name of a rename)
    std::string path2;    // rename: the new name; link: the new link
    uint64_t arg = 0;     // open: flags; truncate: length; chmod: mode; chattr: attribute
};

// The type names, in the order of their codes.
std::vector<std::string> TamperTypes();
// False for an unknown type.
bool MakeEventRecord(const TamperAttempt& attempt, std::string& record);
// One line naming the record's type, actor and target (for the tool's listing).
std::string DescribeEventRecord(const std::string& record);

}  // namespace quorvane
