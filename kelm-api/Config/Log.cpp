#include "kelm-api/Config/Log.hpp"

namespace kelm::server {
namespace {

// Adds at `level` (the logger drops it below its current level), then flushes in any case,
// so Debug lines of other threads waiting in the buffer come out too.
void addAndFlush(const KelmRuntimeConfig& runtime, logging::Level level, std::string_view message) {
    runtime.logger->add(level, message);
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
    logger.add(logging::Level::Debug, message);
}

void logDebugRuntime(const KelmRuntimeConfig& runtime, std::string_view message) {
    logDebug(*runtime.logger, message);
}

void flushLogger(const KelmRuntimeConfig& runtime) { runtime.logger->flush(); }

}  // namespace kelm::server
