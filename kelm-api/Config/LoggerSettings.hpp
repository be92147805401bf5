// The two settings from which the process logger is made: Info normally, Debug with
// --verbose. Both keep a 4096-byte buffer, plain lines and standard output, and let the
// logger read LOG_LEVEL, LOG_BUFFER, LOG_NETSTR and LOG_LEVEL_MAP. Pure; any thread.
#pragma once

#include "platform/log/Logger.hpp"

namespace kelm::server {

logging::LoggerSettings defaultLoggerSettings();
logging::LoggerSettings verboseLoggerSettings();

}  // namespace kelm::server
