/*
 * Lays environment variables over a configuration received by value and returns the result. A
 * variable that is not set leaves its field as it came. The first number that does not parse, or a
 * block size below 1, ends the work with an error text, so the caller never gets a half-changed
 * configuration.
 */
#include "kelm-api/Cli/EnvOverrides.hpp"

#include "kelm-api/Cli/IntegerSyntax.hpp"

namespace kelm::server {
namespace {

void overrideText(std::string& field, std::string_view name, const env::Environment& environment) {
    if (auto value = env::lookup(environment, name)) field = std::string(*value);
}

}  // namespace

// Three outcomes: an empty optional when the variable is not set, the number when it parses, and
// an error text naming the variable and quoting its value when it does not.
std::expected<std::optional<std::int64_t>, std::string> lookupEnvInt(std::string_view name,
                                                                     const env::Environment& environment) {
    auto value = env::lookup(environment, name);
    if (!value) return std::nullopt;
    if (auto number = parseIntegerSyntax(*value)) return number;
    return std::unexpected("failed to parse " + std::string(name) + " from env variable: " + std::string(*value));
}

std::expected<KelmConfig, std::string> applyEnvOverrides(KelmConfig config, const env::Environment& environment) {
    auto port = lookupEnvInt("PORT", environment);
    if (!port) return std::unexpected(port.error());
    // The first star opens the expected, the second the optional; the test before it covers a PORT
    // that is not set.
    if (*port) config.port = **port;
    overrideText(config.host, "HOST", environment);

    auto redisPort = lookupEnvInt("REDIS_PORT", environment);
    if (!redisPort) return std::unexpected(redisPort.error());
    if (*redisPort) config.redisPort = **redisPort;
    overrideText(config.redisHost, "REDIS_HOST", environment);

    auto blockSize = lookupEnvInt("BLOCK_SIZE", environment);
    if (!blockSize) return std::unexpected(blockSize.error());
    if (*blockSize) {
        // Block counts come from dividing by this size, so zero and negative numbers are turned
        // down here.
        if (**blockSize <= 0) {
            // Looked up again to quote the text as it was written, not the parsed number; the
            // variable is known to be set, since a number came from it.
            return std::unexpected("invalid BLOCK_SIZE from env variable: " +
                                   std::string(*env::lookup(environment, "BLOCK_SIZE")) +
                                   ", block size must be a positive number of bytes");
        }
        config.blockSizeInByte = **blockSize;
    }
    overrideText(config.webRoot, "WEB_ROOT", environment);

    auto workers = lookupEnvInt("WORKER", environment);
    if (!workers) return std::unexpected(workers.error());
    if (*workers) config.fileWorkerCount = **workers;
    return config;
}

}  // namespace kelm::server
