// The HTTP application: the five GET routes behind the static-file layer. The route table and
// the values it derives from the runtime record are built once, before serving starts, and
// shared read-only by every connection thread. Requests are served with the web root as the
// working directory: the static-file layer and the metadata route resolve paths against it
// (the route reads it once, at its first request).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelm-api/Config/RuntimeConfig.hpp"
#include "platform/http/Server.hpp"
#include "platform/router/Router.hpp"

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

// Registers, in this order: exactly "/kelm/" (info), "^/kelm/" (metadata), "^/test-kelm/"
// (path echo), "/debug/t1" and "/debug/count" (diagnostics).
void appRoutes(router::Router& router, const KelmRuntimeConfig& runtime);

// The routes' actions.
router::Action kelmInfoHandler();
router::Action kelmMetadataHandler(const KelmRuntimeConfig& runtime, RouteValues values);
router::Action testKelmHandler(std::string webRoot);
router::Action debugT1Handler();
router::Action debugCountHandler(std::shared_ptr<redis::Pool> pool);

// The whole web application: the static-file layer in front of the routes. A request target
// whose path is malformed (no leading "/", a bad percent escape) gets 400.
http::Handler mkApplication(const KelmRuntimeConfig& runtime);

}  // namespace kelm::server
