#pragma once

// The module is built with hidden visibility; what the system names as its interface (its
// classes, its free functions) is marked with this and stays visible to the host.
#define SG_EXPORT __attribute__((visibility("default")))
