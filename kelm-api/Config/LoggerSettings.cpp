/*
 * Builds both logger settings from one base: the verbose variant copies the default and changes
 * the level alone, so any other change to the default reaches both.
 */
#include "kelm-api/Config/LoggerSettings.hpp"

namespace kelm::server {

logging::LoggerSettings defaultLoggerSettings() {
    logging::LoggerSettings settings;
    settings.level = logging::Level::Info;
    settings.bufferSize = 4096;
    settings.netstrings = false;
    settings.readEnvironment = true;
    settings.levelMap.clear();
    return settings;
}

logging::LoggerSettings verboseLoggerSettings() {
    logging::LoggerSettings settings = defaultLoggerSettings();
    settings.level = logging::Level::Debug;
    return settings;
}

}  // namespace kelm::server
