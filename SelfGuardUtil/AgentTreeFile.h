#pragma once

#include <string>

// Files of the agent's tree as the module writes and removes them: never through a link at the
// file's name, relative to a directory descriptor, and small files replaced whole by a rename,
// so that a reader sees the old content or the new, never a part. Failures leave errno set.

// Writes `content` into a new file beside `name` in `dir` (created with O_EXCL, never through
// a link) and renames it over `name`: a link or file at `name` is replaced, not followed.
bool ReplaceFileAt(int dir, const std::string& name, const std::string& content);

// Removes `name` from `dir`: a file, or a link itself and never what it names. True when
// nothing is there any more; a directory there is not removed and fails.
bool RemoveFileAt(int dir, const std::string& name);

// True when `name` in `dir` is a directory itself (a link to one is not).
bool IsDirectoryAt(int dir, const std::string& name);

// The same for a path: its parent directory as the host's configuration names it.
bool ReplaceAgentFile(const std::string& path, const std::string& content);
// True also when there is no file to remove: nothing, or a directory, is in its place.
bool RemoveAgentFile(const std::string& path);
