#pragma once

#include <string>

// Every path the module reads to learn about the operating system and the kernel goes through
// here: OSTRUM_HOST_ROOT (unset or empty: "/") is put in front of it, so the agent can run in
// a container that mounts the host's root elsewhere. Texts handed to the driver or the loader
// name the host's own files and are never prefixed.
std::string GetSystemRootPath(const std::string& path);
