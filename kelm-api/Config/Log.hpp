// The log functions. Every part of the server logs through the first four: logError, logWarn
// and logInfo flush the logger after every call (also when the level suppresses the line);
// logDebug never flushes, so its line appears with the next flush of any thread. The last two,
// logDebugRuntime (logDebug through the record's logger) and flushLogger, have no caller in the
// server. Any thread.
#pragma once

#include <string_view>

#include "kelm-api/Config/RuntimeConfig.hpp"

namespace kelm::server {

void logError(const KelmRuntimeConfig& runtime, std::string_view message);
void logWarn(const KelmRuntimeConfig& runtime, std::string_view message);
void logInfo(const KelmRuntimeConfig& runtime, std::string_view message);
void logDebug(logging::Logger& logger, std::string_view message);

void logDebugRuntime(const KelmRuntimeConfig& runtime, std::string_view message);
void flushLogger(const KelmRuntimeConfig& runtime);

}  // namespace kelm::server
