#pragma once

#include <linux/bpf.h>

#include <cstdint>
#include <string>
#include <vector>

// What the kernel tells about one of its BPF objects by descriptor; 0, or a negative errno.
int ReadObjectInfo(int fd, bpf_prog_info& info);
int ReadObjectInfo(int fd, bpf_map_info& info);

// The programs loaded in the kernel, by anyone, that use the map, as "id name" each.
std::vector<std::string> ProgramsUsingMap(uint32_t mapId);
