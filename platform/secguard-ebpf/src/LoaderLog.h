#pragma once

#include "LogMessage.h"

// The loader's logger, the host's: created on first use, never destroyed, because the program
// thread may still log while the process exits.
zyn::CLogMessage& LoaderLogger();

// Each source file defines `kLogSource`, the source name its log lines carry.
#define SG_LOG(level, ...) LoaderLogger().log((level), kLogSource, __LINE__, __VA_ARGS__)

constexpr int SG_LOG_SEVERE = zyn::ZYN_LOG_SEVERE;
constexpr int SG_LOG_ERROR = zyn::ZYN_LOG_ERROR;
constexpr int SG_LOG_INFO = zyn::ZYN_LOG_INFO;
constexpr int SG_LOG_VERBOSE = zyn::ZYN_LOG_VERBOSE;
