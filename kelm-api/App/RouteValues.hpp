// The values the routes take from the configuration once, when the route table is built, and
// the two pure pieces of text the answers are made of: the block size label and the join of the
// web root with a request's path. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelm-api/Config/RuntimeConfig.hpp"

namespace kelm::server {

// Values the metadata and test routes take from the configuration once, at registration.
struct RouteValues {
    std::string webRoot;            // as configured: not made absolute
    std::int64_t blockSizeInByte = 0;
    std::string blockSizeLabel;     // "2MiB", "1000B"
};

RouteValues routeValues(const KelmRuntimeConfig& runtime);

// "<n>MiB" for a whole number of MiB, otherwise "<n>B".
std::string blockSizeLabel(std::int64_t blockSize);

// The join of a directory and a path below it that forms every "filepath" of the answers:
// the path alone when it begins with "/", the path when the directory is empty, the directory
// when the path is empty, else the two with exactly one "/" between them.
std::string joinFilePath(std::string_view directory, std::string_view path);

}  // namespace kelm::server
