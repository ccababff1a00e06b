#pragma once

#include <cstdint>
#include <string>

#include "state/Export.h"

// The kind of a directory entry, and as a bit mask the kinds a walk reports (3: both). Entries
// that are neither (kind 0) are never reported.
enum WalkType : int32_t {
    WALK_TYPE_DIR = 1,
    WALK_TYPE_FILE = 2,
};

// Base of the caller's walk state. Nested walks may share one context, so its counter spans
// all of them and paces the whole tree.
class SG_EXPORT WalkDirContext {
public:
    WalkDirContext();
    virtual ~WalkDirContext();

    WalkDirContext(const WalkDirContext&) = delete;
    WalkDirContext& operator=(const WalkDirContext&) = delete;

    // Entries examined by the walks that used this context.
    int32_t m_nVisited;
    // While a callback runs, the walk's own descriptor of the directory it lists, so the
    // callback can open the entry relative to it instead of resolving the path again; -1
    // outside a walk. Borrowed: never closed by the callback.
    int m_nDirFd;
};

// Called for each reported entry with the walked directory, the entry's name and its kind;
// true goes on, false stops the walk.
using WalkDirCallback = bool (*)(const std::string& dir, const std::string& name,
                                 WalkDirContext* context, WalkType type);

// One level of `dir`, names beginning with "." skipped, in the file system's order. True when
// the directory was walked to its end; false when it could not be walked or the callback
// stopped it. `context` may be null; walks without one are not paced.
SG_EXPORT bool WalkDir(const std::string& dir, WalkDirCallback callback, WalkDirContext* context,
                       WalkType types);
