/*
 * Turns a request's segments into one path string, walks the registered routes in order and runs
 * the action of the first that matches. Exact and regex routes test the path string, while segment
 * routes test a normalised segment list, so they treat repeated and trailing slashes differently.
 * Registration only appends to the list that handling reads.
 */
#include "platform/router/Router.hpp"

#include <regex.h>

#include <algorithm>
#include <stdexcept>

#include "platform/text/Utf8.hpp"

namespace kelm::router {
namespace {

constexpr std::string_view kNotFoundBody = "<h1>404: File Not Found!</h1>";
constexpr std::string_view kInternalErrorBody = "Internal Server Error";

// The form segment patterns are compared in: behind an empty first segment, every run of
// empty segments collapsed into one, empty segments at the end dropped.
std::vector<std::string_view> comparableSegments(const std::vector<std::string>& segments) {
    // The result holds views into the argument, which must outlive it. For example {"a", "", "",
    // "b", ""} becomes {"", "a", "", "b"}. The leading empty entry also swallows empty segments at
    // the start.
    std::vector<std::string_view> out;
    out.reserve(segments.size() + 1);
    out.emplace_back();
    for (const auto& segment : segments) {
        if (segment.empty() && out.back().empty()) continue;
        out.emplace_back(segment);
    }
    while (out.size() > 1 && out.back().empty()) out.pop_back();
    return out;
}

// Cuts at each slash, so the leading one yields the empty first entry that comparableSegments puts
// in front: "/a/b/" gives {"", "a", "b"}, and "/" gives {""}. A pattern without a leading slash
// gets no such entry and matches no path.
std::vector<std::string> splitPattern(std::string_view pattern) {
    std::vector<std::string> parts;
    for (;;) {
        const std::size_t slash = pattern.find('/');
        parts.emplace_back(pattern.substr(0, slash));
        if (slash == std::string_view::npos) break;
        pattern.remove_prefix(slash + 1);
    }
    while (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

void notFound(http::Response& response) {
    response.status = 404;
    response.setHeader("Content-Type", "text/html");
    response.body.assign(kNotFoundBody);
}

void internalError(http::Response& response) { http::plainAnswer(response, 500, kInternalErrorBody); }

}  // namespace

// One record serves the three kinds; kind tells which of exactPath, compiled and patternSegments
// is in use, and whether the destructor has a compiled expression to free.
struct Router::Route {
    enum class Kind { exact, regex, segments };

    Route(Kind k, Action a) : kind(k), action(std::move(a)) {}
    ~Route() {
        if (kind == Kind::regex) ::regfree(&compiled);
    }
    // A copy would share the memory behind compiled, and both destructors would free it.
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

    Kind kind;
    Action action;
    std::string exactPath;
    regex_t compiled{};
    std::vector<std::string> patternSegments;
};

// Defaulted here, not in the header, because destroying the unique_ptr elements needs the complete
// Route.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

std::string joinRoutePath(const std::vector<std::string>& segments) {
    // One slash per segment plus the text: {"a", "bc"} needs 2 + 3 = 5 bytes for "/a/bc". An empty
    // last segment leaves a trailing slash.
    std::size_t length = segments.size();
    for (const auto& segment : segments) length += segment.size();
    if (segments.empty()) return "/";
    std::string path;
    path.reserve(length);
    for (const auto& segment : segments) {
        path += '/';
        path += segment;
    }
    return path;
}

void jsonAnswer(http::Response& response, std::string jsonText) {
    response.setHeader("Content-Type", "application/json; charset=utf-8");
    response.body = std::move(jsonText);
}

// Compared byte for byte with the joined path, so "/a" does not match a request for "/a/".
void Router::getExact(std::string path, Action action) {
    auto route = std::make_unique<Route>(Route::Kind::exact, std::move(action));
    route->exactPath = std::move(path);
    routes_.push_back(std::move(route));
}

void Router::getRegex(const std::string& pattern, Action action) {
    // Registered as segments at first, so that the destructor run by the throw below does not call
    // regfree on an expression that failed to compile.
    auto route = std::make_unique<Route>(Route::Kind::segments, std::move(action));
    if (int rc = ::regcomp(&route->compiled, pattern.c_str(), REG_EXTENDED | REG_NEWLINE);
        rc != 0) {
        char message[256];
        ::regerror(rc, &route->compiled, message, sizeof message);
        throw std::invalid_argument("bad route pattern \"" + pattern + "\": " + message);
    }
    route->kind = Route::Kind::regex;  // only now is there something to free
    routes_.push_back(std::move(route));
}

void Router::getSegments(std::string pattern, Action action) {
    auto route = std::make_unique<Route>(Route::Kind::segments, std::move(action));
    route->patternSegments = splitPattern(pattern);
    routes_.push_back(std::move(route));
}

void Router::onFailure(FailureHook hook) { failureHook_ = std::move(hook); }

void Router::failed(const http::Request& request, std::string_view failure) const {
    if (!failureHook_) return;
    try {
        failureHook_(request.method, request.target, failure);
    } catch (...) {
        // The 500 answer goes out all the same.
    }
}

// The context and the comparable views refer to locals of this call, so an action must not keep
// them after it returns.
void Router::handle(const http::Request& request, const std::vector<std::string>& segments,
                    http::Response& response) const {
    if (request.method != "GET") {
        notFound(response);
        return;
    }
    std::vector<std::string> textSegments;
    textSegments.reserve(segments.size());
    for (const auto& segment : segments) textSegments.push_back(text::toValidUtf8(segment));
    const std::string path = joinRoutePath(textSegments);

    // Built when the first segment route is tried and reused for the later ones; a request settled
    // before that does not pay for it.
    std::vector<std::string_view> comparable;
    bool comparableReady = false;
    auto matches = [&](const Route& route) {
        switch (route.kind) {
            case Route::Kind::exact:
                return path == route.exactPath;
            case Route::Kind::regex: {
                // The whole path, bytes after a decoded NUL included: REG_STARTEND takes the
                // length from the range instead of stopping at the first NUL.
                regmatch_t range{0, static_cast<regoff_t>(path.size())};
                // The range is both input and output: regexec overwrites it with the match, hence
                // a fresh one per route. A match anywhere in the path counts unless the pattern is
                // anchored.
                return ::regexec(&route.compiled, path.c_str(), 1, &range, REG_STARTEND) == 0;
            }
            case Route::Kind::segments:
                if (!comparableReady) {
                    comparable = comparableSegments(textSegments);
                    comparableReady = true;
                }
                // Given both ends, std::equal also rejects lists of different lengths.
                return std::equal(comparable.begin(), comparable.end(),
                                  route.patternSegments.begin(), route.patternSegments.end());
        }
        return false;
    };

    for (const auto& route : routes_) {
        if (!matches(*route)) continue;
        RequestContext context{request, textSegments, path, response};
        // The failure's text stays on the server (the hook); the client learns only the status.
        try {
            route->action(context);
        } catch (const std::exception& failure) {
            failed(request, failure.what());
            internalError(response);
        } catch (...) {
            failed(request, "unknown failure");
            internalError(response);
        }
        // A matched route ends the search even when its action threw, so an earlier registration
        // takes precedence over later ones that match the same path.
        return;
    }
    notFound(response);
}

}  // namespace kelm::router
