// The supervisor's error log entries: HUB_LOG writes an 'E' entry, HUB_FATAL a fatal 'F'
// entry through the runtime's error log, which ends the process (342 aside).
#pragma once
#include <cstdint>
#include "runtime/errorlog.h"

constexpr const char* LOG_OS_ERROR = ERROR_CATEGORY_OS;
constexpr const char* LOG_PLATFORM = ERROR_CATEGORY_PLATFORM;

#define HUB_LOG(category, code) ORV_LOG_ERROR((category), ERROR_TYPE_ERROR, (code), 0)
#define HUB_FATAL(category, code) ORV_LOG_ERROR((category), ERROR_TYPE_FATAL, (code), 1)
