// The route table and the application that puts the static files in front of it.
#include <memory>
#include <utility>

#include "kelm-api/App/App.hpp"
#include "platform/http/RequestTarget.hpp"
#include "platform/static/StaticFiles.hpp"

namespace kelm::server {

void appRoutes(router::Router& router, const KelmRuntimeConfig& runtime) {
    RouteValues values = routeValues(runtime);
    router.getExact("/kelm/", kelmInfoHandler());
    // The pattern also matches "/kelm/" itself, for which the exact route is registered first.
    // `values` is passed as a copy because the next route still reads its webRoot.
    router.getRegex("^/kelm/", kelmMetadataHandler(runtime, values));
    router.getRegex("^/test-kelm/", testKelmHandler(values.webRoot));
    router.getSegments("/debug/t1", debugT1Handler());
    router.getSegments("/debug/count", debugCountHandler(runtime.redisConn));
}

http::Handler mkApplication(const KelmRuntimeConfig& runtime) {
    auto routes = std::make_shared<router::Router>();
    appRoutes(*routes, runtime);
    // The handler shares ownership of the route table, which therefore lives as long as any copy
    // of the handler.
    return [routes](const http::Request& request, http::Response& response) {
        // The target is decoded once, and static files and routes both work on the same segments.
        auto segments = http::decodePathSegments(request.target);
        if (!segments) {
            http::plainAnswer(response, 400, "Bad Request");
            response.close = true;
            return;
        }
        // True means the request is answered; the routes see only what the static files leave.
        if (staticfiles::serve(request, *segments, response)) return;
        routes->handle(request, *segments, response);
    };
}

}  // namespace kelm::server
