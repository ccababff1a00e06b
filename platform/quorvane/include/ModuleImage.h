#pragma once

#include <cstddef>
#include <string>

namespace quorvane {

// A loadable-module image as init_module sees it: an ELF header for a relocatable x86-64 object,
// then `payload`. The header is all the emulated driver checks, so tests can load images that
// are otherwise made of arbitrary bytes.
std::string MakeModuleImage(const std::string& payload = std::string());

// The kernel's first check of an image handed to init_module: false (ENOEXEC) unless it starts
// with an ELF header the loader accepts.
bool IsModuleImage(const void* image, std::size_t size);

}  // namespace quorvane
