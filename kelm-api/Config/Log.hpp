// The log functions. Every part of the server logs through the first five: logError, logWarn
// and logInfo flush the logger after every call (also when the level suppresses the line);
// logDebug and logTrace never flush, so their lines appear with the next flush of any thread
// (Trace lines, shown only with LOG_LEVEL=Trace, mark what a benchmark counts). The last two,
// logDebugRuntime (logDebug through the record's logger) and flushLogger, have no caller in the
// server. Any thread.
//
// Messages hold values from outside (request paths, file names, Redis keys and replies), so
// every log function writes the message's control bytes escaped (text::escapeControlBytes: "\n",
// "\r", "\t", "\x1b" and so on): one call is one line, and no value can start a line of its own
// or reach a terminal as a control sequence. The one exception is logErrorTwoLines, whose line
// feed and tab between its two parts are its own.
#pragma once

#include <string_view>

#include "kelm-api/Config/RuntimeConfig.hpp"

namespace kelm::server {

void logError(const KelmRuntimeConfig& runtime, std::string_view message);
void logWarn(const KelmRuntimeConfig& runtime, std::string_view message);
void logInfo(const KelmRuntimeConfig& runtime, std::string_view message);
void logDebug(logging::Logger& logger, std::string_view message);
void logTrace(logging::Logger& logger, std::string_view message);

// An Error line of a failure and its description: "<first>\n\t<second>", each part escaped as
// above. Flushes like logError.
void logErrorTwoLines(const KelmRuntimeConfig& runtime, std::string_view first,
                      std::string_view second);

void logDebugRuntime(const KelmRuntimeConfig& runtime, std::string_view message);
void flushLogger(const KelmRuntimeConfig& runtime);

}  // namespace kelm::server
