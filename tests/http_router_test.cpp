// The routing layer: which route a request selects (exact paths, regular expressions with
// newline handling, segment patterns), the path and segments the action sees, the 404 page,
// the 500 answer of a failing action and the hook told of it, and jsonAnswer's headers.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/RequestTarget.hpp"
#include "platform/router/Router.hpp"

namespace kelm {
namespace {

// Each route writes its name, so the body tells which one was selected.
router::Action named(std::string name) {
    // The closure keeps its own copy of the name, because the parameter is gone once this function
    // returns while the router calls the action later. Only the body is written, so the status
    // stays at its default, which the table below expects to be 200.
    return [name](router::RequestContext& context) { context.response.body = name; };
}

// Registration order is part of the fixture: "/kelm/" matches both the exact route and the
// expression "^/kelm/", so the exact one has to come first or "info" could not be selected.
router::Router exampleRoutes() {
    router::Router routes;
    routes.getExact("/kelm/", named("info"));
    routes.getRegex("^/kelm/", named("metadata"));
    routes.getRegex("^/test-kelm/", named("echo"));
    // Segment patterns are laxer about slashes than the other two kinds: extra ones at either end
    // are ignored, so "//debug/t1" and "/debug/t1//" both reach "t1". An empty segment in the
    // middle still counts, so "/debug//t1" does not match.
    routes.getSegments("/debug/t1", named("t1"));
    routes.getSegments("/debug/count", named("count"));
    // The unescaped dot is meant as a wildcard: it has to accept the "-" of "/line/a-b" and refuse
    // a decoded line feed in the same place.
    routes.getRegex("^/line/a.b$", named("dot"));
    routes.getSegments("/", named("root"));
    return routes;
}

// Sends one request through the routes without a socket. The target is decoded into segments
// first, because handle() takes both the raw request and the decoded path. An undecodable target
// is recorded as a test failure, but the run goes on.
http::Response run(const router::Router& routes, const std::string& method,
                   const std::string& target) {
    http::Request request;
    request.method = method;
    request.target = target;
    auto segments = http::decodePathSegments(target);
    EXPECT_TRUE(segments) << target;
    http::Response response;
    // EXPECT_TRUE does not stop the function, so value_or supplies an empty list where reading a
    // failed result directly would not be allowed.
    routes.handle(request, segments.value_or(std::vector<std::string>{}), response);
    return response;
}

TEST(Router, SelectsTheFirstMatchingGetRouteInRegistrationOrder) {
    const router::Router routes = exampleRoutes();
    struct Case {
        std::string method;
        std::string target;
        std::string route;  // "" for no route
    };
    // The query is cut off before percent-decoding. "/kelm/?x=1" therefore has the path "/kelm/"
    // and selects "info", while the "?" of "/kelm/%3Fx" belongs to the path, which becomes
    // "/kelm/?x" and falls through to "metadata". Expressions see a leading double slash, so
    // "//kelm/" fails "^/kelm/". Paths and methods are compared with case, and a GET route does
    // not answer HEAD.
    const std::vector<Case> cases = {
        {"GET", "/kelm/", "info"},
        {"GET", "/kelm/?x=1", "info"},
        {"GET", "/kelm/%3Fx", "metadata"},
        {"GET", "/kelm", ""},
        {"GET", "/kelm/a/b.bin", "metadata"},
        {"GET", "/kelm%2Fa", "metadata"},       // the rebuilt path is "/kelm/a"
        {"GET", "//kelm/", ""},
        {"GET", "/KELM/a", ""},
        {"GET", "/x%0A/kelm/y", "metadata"},    // "^" matches after a newline in the path
        {"GET", "/test-kelm/", "echo"},
        {"GET", "/test-kelm/x", "echo"},
        {"GET", "/test-kelm", ""},
        {"GET", "/line/a-b", "dot"},
        {"GET", "/line/a%0Ab", ""},             // "." does not match a newline
        {"GET", "/debug/t1", "t1"},
        {"GET", "/debug/t1/", "t1"},
        {"GET", "/debug/t1//", "t1"},
        {"GET", "//debug/t1", "t1"},
        {"GET", "///debug/count/", "count"},
        {"GET", "/debug//t1", ""},
        {"GET", "/Debug/t1", ""},
        {"GET", "/debug/t1/x", ""},
        {"GET", "/debug/t1x", ""},
        {"GET", "/debug", ""},
        {"GET", "/debug/count?x=/debug/t1", "count"},
        {"GET", "/", "root"},
        {"GET", "//", "root"},
        {"HEAD", "/kelm/", ""},
        {"HEAD", "/debug/t1", ""},
        {"POST", "/debug/count", ""},
        {"get", "/debug/count", ""},
    };
    for (const auto& c : cases) {
        auto response = run(routes, c.method, c.target);
        if (c.route.empty()) {
            EXPECT_EQ(response.status, 404) << c.method << " " << c.target;
        } else {
            EXPECT_EQ(response.status, 200) << c.method << " " << c.target;
            EXPECT_EQ(response.body, c.route) << c.method << " " << c.target;
        }
    }
}

// Traces one target through decoding and rebuilding: %C3%A9 is valid UTF-8 and stays, the lone %FF
// becomes U+FFFD (ef bf bd), the double slash leaves an empty segment, and %20 ends up as a
// trailing space. The %FF in the query reaches neither value.
TEST(Router, ActionsSeeTheRebuiltPathAndSegmentsAsValidUtf8) {
    router::Router routes;
    std::string seenPath;
    std::vector<std::string> seenSegments;
    routes.getRegex("^/p/", [&](router::RequestContext& context) {
        seenPath = context.path;
        seenSegments = context.segments;
    });
    run(routes, "GET", "/p/caf%C3%A9/%FFx//end%20?q=%FF");
    EXPECT_EQ(seenPath, "/p/caf\xc3\xa9/\xef\xbf\xbdx//end ");
    EXPECT_EQ(seenSegments,
              (std::vector<std::string>{"p", "caf\xc3\xa9", "\xef\xbf\xbdx", "", "end "}));
    // Each segment is written with a slash before it, so a last empty segment yields the trailing
    // slash that tells "/kelm/" from "/kelm". No segments at all still give "/", not an empty
    // path.
    EXPECT_EQ(router::joinRoutePath({}), "/");
    EXPECT_EQ(router::joinRoutePath({"kelm", ""}), "/kelm/");
}

TEST(Router, NoRouteGivesTheNotFoundPage) {
    const router::Router routes = exampleRoutes();
    auto response = run(routes, "GET", "/nothing/here");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "<h1>404: File Not Found!</h1>");
    // ASSERT rather than EXPECT, since the next check indexes the first header and must not run on
    // an empty list.
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"Content-Type",
                                                                          "text/html"}));
}

TEST(Router, AFailingActionGivesA500ThatRevealsNothing) {
    router::Router routes;
    // The action has already set a header and a JSON body when it throws, so the test shows that
    // handle() discards a half-built answer instead of sending it with a changed status.
    routes.getSegments("/std", [](router::RequestContext& context) {
        context.response.setHeader("X-Half-Done", "yes");
        router::jsonAnswer(context.response, "{\"half\":true}");
        throw std::runtime_error("secret detail /etc/shadow");
    });
    // An int is not a std::exception, so a handler for that type alone would let this one through.
    routes.getSegments("/other", [](router::RequestContext&) { throw 42; });
    for (const std::string target : {"/std", "/other"}) {
        auto response = run(routes, "GET", target);
        EXPECT_EQ(response.status, 500) << target;
        EXPECT_EQ(response.body, "Internal Server Error") << target;
        // A single header proves that both X-Half-Done and the JSON Content-Type are gone.
        ASSERT_EQ(response.headers.size(), 1u) << target;
        EXPECT_EQ(response.headers[0].second, "text/plain") << target;
    }
}

// The hook hears of each failure once, with the request as received and the failure's text,
// and of nothing else; a hook that fails itself does not keep the 500 from going out.
TEST(Router, TheFailureHookIsToldOfEachFailureThatEscapesAnAction) {
    router::Router routes;
    routes.getSegments("/std", [](router::RequestContext&) {
        throw std::runtime_error("timed out after 10 s");
    });
    routes.getSegments("/other", [](router::RequestContext&) { throw 42; });
    routes.getSegments("/fine", named("fine"));
    std::vector<std::string> told;
    // The views are copied into strings because they need not stay valid after the hook returns,
    // and the list is read later.
    routes.onFailure([&](std::string_view method, std::string_view target, std::string_view failure) {
        told.push_back(std::string(method) + " " + std::string(target) + " | " + std::string(failure));
    });
    // "/fine" succeeds and "/nothing" is a plain 404, so neither may reach the hook. The HEAD
    // request afterwards names a failing route but selects none, so its action does not run.
    for (const std::string target : {"/std?x=%0A", "/other", "/fine", "/nothing"}) {
        (void)run(routes, "GET", target);
    }
    (void)run(routes, "HEAD", "/std");
    // Comparing the whole list checks order and count too. The target keeps its query and its
    // undecoded %0A, and the thrown int, which carries no message, is reported by a fixed text.
    EXPECT_EQ(told, (std::vector<std::string>{"GET /std?x=%0A | timed out after 10 s",
                                              "GET /other | unknown failure"}));

    // If this exception escaped handle(), it would leave run() as well and end the test before the
    // status is checked.
    routes.onFailure([](std::string_view, std::string_view, std::string_view) {
        throw std::runtime_error("the log is gone");
    });
    auto response = run(routes, "GET", "/std");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "Internal Server Error");
}

TEST(Router, JsonAnswerSetsOneContentTypeAndKeepsTheStatus) {
    router::Router routes;
    // Appending straight to the list creates two Content-Type entries that differ in case.
    // jsonAnswer has to match the name without regard to case and remove both; replacing just the
    // first would leave two headers.
    routes.getSegments("/json", [](router::RequestContext& context) {
        context.response.headers.emplace_back("content-type", "text/plain");
        context.response.headers.emplace_back("Content-Type", "text/html");
        router::jsonAnswer(context.response, "{\"ok\":true}");
    });
    routes.getSegments("/created", [](router::RequestContext& context) {
        // Set before the call on purpose: a jsonAnswer that wrote 200 itself would undo the 201.
        context.response.status = 201;
        router::jsonAnswer(context.response, "{}");
    });
    auto response = run(routes, "GET", "/json");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"ok\":true}");
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].second, "application/json; charset=utf-8");
    EXPECT_EQ(run(routes, "GET", "/created").status, 201);
}

// The expression is compiled when the route is added, so the unclosed group throws here and not at
// the first request.
TEST(Router, ABadRegularExpressionIsRefusedAtRegistration) {
    router::Router routes;
    EXPECT_THROW(routes.getRegex("^/(unclosed", named("x")), std::invalid_argument);
    // A refused registration must leave the router usable: it can still be moved, take a new route
    // and serve it.
    router::Router moved = std::move(routes);
    moved.getRegex("^/ok", named("ok"));
    EXPECT_EQ(run(moved, "GET", "/ok").body, "ok");
}

}  // namespace
}  // namespace kelm
