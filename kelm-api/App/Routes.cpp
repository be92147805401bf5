// The route table and the application that puts the static files in front of it.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kelm-api/App/App.hpp"
#include "kelm-api/Config/Log.hpp"
#include "platform/http/RequestTarget.hpp"
#include "platform/static/StaticFiles.hpp"

namespace kelm::server {

// Fills a router that the caller owns. The failure callback stays in it after this call returns,
// so it captures its own copy of `runtime` instead of the reference.
void appRoutes(router::Router& router, const KelmRuntimeConfig& runtime) {
    RouteValues values = routeValues(runtime);
    router.getExact("/kelm/", kelmInfoHandler());
    router.getRegex("^/kelm/", kelmMetadataHandler(runtime, values));
    router.getRegex("^/test-kelm/", testKelmHandler(values.webRoot));
    router.getSegments("/debug/t1", debugT1Handler());
    router.getSegments("/debug/count", debugCountHandler(runtime.redisConn));
    // A 500 answer tells the client nothing; the operator gets the request and its cause.
    router.onFailure([runtime](std::string_view method, std::string_view target,
                               std::string_view failure) {
        std::string line(method);
        line.append(" ").append(target).append(" failed: ").append(failure).append(", answered 500");
        logError(runtime, line);
    });
}

// Builds the route table once. The returned handler holds it by shared pointer, so copies of the
// handler use the same router, which lives as long as the last of them.
http::Handler mkApplication(const KelmRuntimeConfig& runtime) {
    auto routes = std::make_shared<router::Router>();
    appRoutes(*routes, runtime);
    return [routes](const http::Request& request, http::Response& response) {
        // Decoded once, before anything else looks at the target, so static files and routes judge
        // the same segments.
        auto segments = http::decodePathSegments(request.target);
        if (!segments) {
            http::plainAnswer(response, 400, "Bad Request");
            response.close = true;
            return;
        }
        // A true result ends the request here, so a static file answered at a route's path hides
        // that route.
        if (staticfiles::serve(request, *segments, response)) return;
        routes->handle(request, *segments, response);
    };
}

}  // namespace kelm::server
