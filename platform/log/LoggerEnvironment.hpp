// Reads the logger's four environment variables into its settings: LOG_LEVEL, LOG_BUFFER,
// LOG_NETSTR and LOG_LEVEL_MAP. Called by the Logger constructor; pure apart from the given
// settings. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env/Environment.hpp"
#include "platform/log/Logger.hpp"

namespace kelm::logging {

// Exactly "Trace", "Debug", "Info", "Warn", "Error" or "Fatal".
std::optional<Level> parseLevelName(std::string_view text);

// A whole decimal number with an optional leading "-", nothing else (no "+", no white space).
// Values beyond the range of std::size_t saturate; values below 1 give 1.
std::optional<std::size_t> parseBufferSize(std::string_view text);

// A bracketed, comma-separated list of parenthesised pairs of a double-quoted name and a level
// name: [] or [("db",Debug),("http", Warn)]. White space may stand before, between and after
// the tokens. Inside the name, \" and \\ stand for a double quote and a backslash; any other
// backslash makes the list invalid.
std::optional<std::vector<std::pair<std::string, Level>>> parseLevelMap(std::string_view text);

// Applies every variable that is set (the first occurrence counts; an empty value is invalid
// for all four), checking them in the order above. Throws LoggerSetupError with
// "Invalid LOG_LEVEL", "Invalid LOG_BUFFER", "Invalid LOG_NETSTR" or "Invalid LOG_LEVEL_MAP".
void applyEnvironment(LoggerSettings& settings, const env::Environment& environment);

}  // namespace kelm::logging
