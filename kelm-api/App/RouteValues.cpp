/*
 * Takes the routes' values out of the configuration, deriving the label from the same block size
 * that is stored beside it, and joins paths for the answers.
 */
#include "kelm-api/App/RouteValues.hpp"
#include "lib/kelm/Lib/SizeText.hpp"
#include "lib/kelm/Utils/Utils.hpp"

namespace kelm::server {

std::string blockSizeLabel(std::int64_t blockSize) {
    // 2097152 gives "2MiB", while 1572864, one and a half MiB, gives "1572864B": nothing is
    // rounded.
    if (blockSize % mebibyte == 0) return tshow(blockSize / mebibyte) + "MiB";
    return tshow(blockSize) + "B";
}

RouteValues routeValues(const KelmRuntimeConfig& runtime) {
    return RouteValues{runtime.config.webRoot, runtime.config.blockSizeInByte,
                       blockSizeLabel(runtime.config.blockSizeInByte)};
}

std::string joinFilePath(std::string_view directory, std::string_view path) {
    if (path.starts_with('/')) return std::string(path);
    if (directory.empty()) return std::string(path);
    if (path.empty()) return std::string(directory);
    std::string joined(directory);
    // "/srv" and "/srv/" joined with "a" both give "/srv/a".
    if (!directory.ends_with('/')) joined += '/';
    joined += path;
    return joined;
}

}  // namespace kelm::server
