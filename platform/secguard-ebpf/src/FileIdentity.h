#pragma once

#include <linux/types.h>

#include <string>

#include "QuorvaneEbpfMaps.h"

// The file at `path` as the eBPF program sees it: the device of its superblock in the kernel's
// encoding and its inode number. 0, or -errno when the file cannot be examined.
int GetFileIdentity(const std::string& path, quorvane_file_key& key);

// The two keys name the same file; keys compare whole, as the map does.
bool SameFile(const quorvane_file_key& left, const quorvane_file_key& right);
