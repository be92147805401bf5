#include "kelm-api/Config/Log.hpp"

#include <string>

#include "platform/text/ControlEscape.hpp"

namespace kelm::server {
namespace {

// Adds the message at `level`, its control bytes escaped; nothing (and no escaping) when the
// logger drops the level.
void addEscaped(logging::Logger& logger, logging::Level level, std::string_view message) {
    if (level < logger.level()) return;
    if (!text::hasControlBytes(message)) {
        logger.add(level, message);
        return;
    }
    logger.add(level, text::escapeControlBytes(message));
}

// Adds, then flushes in any case, so Debug lines of other threads waiting in the buffer come
// out too.
void addAndFlush(const KelmRuntimeConfig& runtime, logging::Level level, std::string_view message) {
    addEscaped(*runtime.logger, level, message);
    runtime.logger->flush();
}

}  // namespace

void logError(const KelmRuntimeConfig& runtime, std::string_view message) {
    addAndFlush(runtime, logging::Level::Error, message);
}

void logWarn(const KelmRuntimeConfig& runtime, std::string_view message) {
    addAndFlush(runtime, logging::Level::Warn, message);
}

void logInfo(const KelmRuntimeConfig& runtime, std::string_view message) {
    addAndFlush(runtime, logging::Level::Info, message);
}

void logDebug(logging::Logger& logger, std::string_view message) {
    addEscaped(logger, logging::Level::Debug, message);
}

void logTrace(logging::Logger& logger, std::string_view message) {
    addEscaped(logger, logging::Level::Trace, message);
}

void logErrorTwoLines(const KelmRuntimeConfig& runtime, std::string_view first,
                      std::string_view second) {
    logging::Logger& logger = *runtime.logger;
    if (logging::Level::Error >= logger.level()) {
        logger.add(logging::Level::Error,
                   text::escapeControlBytes(first) + "\n\t" + text::escapeControlBytes(second));
    }
    logger.flush();
}

void logDebugRuntime(const KelmRuntimeConfig& runtime, std::string_view message) {
    logDebug(*runtime.logger, message);
}

void flushLogger(const KelmRuntimeConfig& runtime) { runtime.logger->flush(); }

}  // namespace kelm::server
