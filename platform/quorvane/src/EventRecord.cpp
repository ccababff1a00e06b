/*
 * Converts between a described tamper attempt and the fixed-size binary record the driver queues
 * for it. One table ties each type name to its numeric code and to the kind of target it has, and
 * both directions look it up: building goes by name, describing by code. The target kind decides
 * which fields beyond the actor and its parent are written or read. Fields a type does not use
 * stay zero.
 */
#include "EventRecord.h"

#include <cstring>

namespace quorvane {

namespace {

enum class Target { PROCESS, FILE, FILE_PATH2, FILE_ARG };

struct TypeShape {
    const char* name;
    uint32_t code;
    Target target;
    std::size_t argWidth;  // FILE_ARG: bytes of the argument the driver fills
};

// Names and codes must each be unique, since lookup returns the first match. The codes have gaps:
// 4, 9 and 10 have no entry, so a record carrying one is described by its number alone.
constexpr TypeShape kTypes[] = {
    {"kill", 1, Target::PROCESS, 0},      {"ptrace", 2, Target::PROCESS, 0},
    {"open", 3, Target::FILE_ARG, 4},     {"truncate", 5, Target::FILE_ARG, 8},
    {"rename", 6, Target::FILE_PATH2, 0}, {"unlink", 7, Target::FILE, 0},
    {"link", 8, Target::FILE_PATH2, 0},   {"chmod", 11, Target::FILE_ARG, 2},
    {"chattr", 12, Target::FILE_ARG, 4},
};

const TypeShape* ShapeOf(const std::string& name)
{
    for (const TypeShape& shape : kTypes) {
        if (name == shape.name) {
            return &shape;
        }
    }
    return nullptr;
}

const TypeShape* ShapeOf(uint32_t code)
{
    for (const TypeShape& shape : kTypes) {
        if (code == shape.code) {
            return &shape;
        }
    }
    return nullptr;
}

// Copies the first width bytes of the value, which are its low bytes on a little-endian machine:
// 0x1ED with width 2 is stored as ED 01. The width must not exceed sizeof(T), and the field must
// lie within the record.
template <typename T>
void Put(std::string& record, std::size_t offset, T value, std::size_t width = sizeof(T))
{
    std::memcpy(&record[offset], &value, width);
}

// Cuts the text to leave at least one byte of the field untouched. The record starts zero-filled,
// so that byte is the terminator: a 16-byte field takes at most 15 characters.
void PutText(std::string& record, std::size_t offset, std::size_t length, const std::string& text)
{
    std::memcpy(&record[offset], text.data(), std::min(text.size(), length - 1));
}

template <typename T>
T Get(const std::string& record, std::size_t offset)
{
    T value{};
    std::memcpy(&value, &record[offset], sizeof value);
    return value;
}

std::string GetText(const std::string& record, std::size_t offset, std::size_t length)
{
    const char* start = &record[offset];
    // The bounded length keeps the read inside the field even when a record has no terminator
    // there.
    return std::string(start, strnlen(start, length));
}

}  // namespace

std::vector<std::string> TamperTypes()
{
    std::vector<std::string> names;
    for (const TypeShape& shape : kTypes) {
        names.push_back(shape.name);
    }
    return names;
}

// Leaves out unchanged and returns false when the type is not in the table.
bool MakeEventRecord(const TamperAttempt& attempt, std::string& out)
{
    const TypeShape* shape = ShapeOf(attempt.type);
    if (shape == nullptr) {
        return false;
    }
    std::string record(kEventRecordSize, '\0');
    Put<uint16_t>(record, record::kSize, static_cast<uint16_t>(kEventRecordSize));
    Put<uint16_t>(record, record::kHeaderTag, record::kHeaderTagValue);
    Put<uint32_t>(record, record::kType, shape->code);
    Put<uint64_t>(record, record::kTime, attempt.time);
    Put<int32_t>(record, record::kSrcPid, attempt.srcPid);
    PutText(record, record::kSrcComm, record::kCommLength, attempt.srcComm);
    PutText(record, record::kSrcPath, record::kPathLength, attempt.srcPath);
    Put<int32_t>(record, record::kParentPid, attempt.parentPid);
    PutText(record, record::kParentComm, record::kCommLength, attempt.parentComm);
    PutText(record, record::kParentPath, record::kPathLength, attempt.parentPath);
    if (shape->target == Target::PROCESS) {
        Put<int32_t>(record, record::kDstPid, attempt.dstPid);
        PutText(record, record::kDstComm, record::kCommLength, attempt.dstComm);
        Put<int32_t>(record, record::kSignal, attempt.signal);
    } else {
        PutText(record, record::kPath, record::kPathLength, attempt.path);
    }
    if (shape->target == Target::FILE_PATH2) {
        PutText(record, record::kPath2, record::kPathLength, attempt.path2);
    } else if (shape->target == Target::FILE_ARG) {
        // Only the bytes the type defines are written: for open, the low 4 of the 8-byte argument,
        // with the rest left zero.
        Put<uint64_t>(record, record::kArg, attempt.arg, shape->argWidth);
    }
    out = record;
    return true;
}

std::string DescribeEventRecord(const std::string& record)
{
    // The reads below use fixed offsets without checks, so any other size has to be turned away
    // first.
    if (record.size() != kEventRecordSize) {
        return "not an event record";
    }
    const TypeShape* shape = ShapeOf(Get<uint32_t>(record, record::kType));
    const std::string actor = "pid " + std::to_string(Get<int32_t>(record, record::kSrcPid));
    if (shape == nullptr) {
        return "type " + std::to_string(Get<uint32_t>(record, record::kType)) + " by " + actor;
    }
    std::string target;
    if (shape->target == Target::PROCESS) {
        target = "process " + std::to_string(Get<int32_t>(record, record::kDstPid));
    } else {
        target = GetText(record, record::kPath, record::kPathLength);
    }
    if (shape->target == Target::FILE_PATH2) {
        target += " -> " + GetText(record, record::kPath2, record::kPathLength);
    }
    // For example "kill by pid 100 on process 200", or "rename by pid 7 on /a -> /b".
    return std::string(shape->name) + " by " + actor + " on " + target;
}

}  // namespace quorvane
