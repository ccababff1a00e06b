#pragma once

// The host library's own log lines (standard error, and every capture).

#include "LogMessage.h"

namespace zyn {
namespace detail {

CLogMessage& HostLogger();

}  // namespace detail
}  // namespace zyn

// Each source file defines `kLogSource`, the source name its log lines carry.
#define SG_LOG(level, ...) zyn::detail::HostLogger().log((level), kLogSource, __LINE__, __VA_ARGS__)
