// The HTTP application: the five GET routes behind the static-file layer. The route table and
// the values it derives from the runtime record are built once, before serving starts, and
// shared read-only by every connection thread. Requests are served with the web root as the
// working directory: the static-file layer and the metadata route resolve paths against it
// (the route reads it once, at its first request).
#pragma once

#include <memory>
#include <string>

#include "kelm-api/App/RouteValues.hpp"
#include "kelm-api/Config/RuntimeConfig.hpp"
#include "platform/http/Server.hpp"
#include "platform/router/Router.hpp"

namespace kelm::server {

// Registers, in this order: exactly "/kelm/" (info), "^/kelm/" (metadata), "^/test-kelm/"
// (path echo), "/debug/t1" and "/debug/count" (diagnostics); and a failure hook that logs every
// failure that escapes them as one Error line, "<method> <target> failed: <failure>, answered
// 500", before the router's 500 answer goes out.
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
