// The seven environment variables that override the command line: HOST, PORT, REDIS_HOST,
// REDIS_PORT, WEB_ROOT, BLOCK_SIZE (bytes, no suffix) and WORKER. A set variable wins, also
// when it is empty. Start-up applies them once, on its own thread; pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelm-api/Config/KelmConfig.hpp"
#include "platform/env/Environment.hpp"

namespace kelm::server {

// Nothing when `name` is not set; its value when it is one integer of the integer syntax;
// otherwise "failed to parse NAME from env variable: VALUE".
std::expected<std::optional<std::int64_t>, std::string> lookupEnvInt(std::string_view name,
                                                                     const env::Environment& environment);

// The configuration with every set variable's field replaced, or the first error text: the
// numbers are checked in the order PORT, REDIS_PORT, BLOCK_SIZE, WORKER. A BLOCK_SIZE of 0 or
// below is refused too, since every block computation needs a positive block size.
std::expected<KelmConfig, std::string> applyEnvOverrides(KelmConfig config, const env::Environment& environment);

}  // namespace kelm::server
