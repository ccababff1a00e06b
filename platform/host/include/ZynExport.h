#pragma once

// The host library's interface. Its classes keep default visibility even inside a module built
// with hidden visibility, so a CSingleton<T> of a host class is one object in the whole process.
#define ZYN_EXPORT __attribute__((visibility("default")))
