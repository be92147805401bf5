// The routing layer: GET routes tried in registration order over the request's decoded path
// segments (read as UTF-8, invalid bytes as U+FFFD); exact paths, segment patterns and POSIX
// extended regular expressions (REG_EXTENDED | REG_NEWLINE, compiled once, matched over the
// whole path: a decoded NUL does not end it). No route: the 404 page. An action that throws:
// a 500 answer that reveals nothing, and the failure handed to the failure hook, when one is
// set, so that the owner of the routes can log it. Only GET requests match (HEAD included in
// "no match"). Routes and the hook are set before serving starts; handle() is then safe on any
// number of threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/Message.hpp"

namespace kelm::router {

struct RequestContext {
    const http::Request& request;
    const std::vector<std::string>& segments;  // decoded, valid UTF-8
    const std::string& path;                   // "/" + segments joined with "/"
    http::Response& response;
};

using Action = std::function<void(RequestContext&)>;

// Told of every failure that escapes an action, before its 500 answer goes out: the request's
// method and target as received and the failure's text (what() of a std::exception, "unknown
// failure" for anything else). Runs on the request's thread; a failure it throws is dropped.
using FailureHook =
    std::function<void(std::string_view method, std::string_view target, std::string_view failure)>;

// The path the routes see: "/" followed by the segments joined with "/".
std::string joinRoutePath(const std::vector<std::string>& segments);

// One "Content-Type: application/json; charset=utf-8" and the JSON text as body; the status
// stays as it is (200 unless the action set another).
void jsonAnswer(http::Response& response, std::string jsonText);

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    void getExact(std::string path, Action action);
    void getRegex(const std::string& pattern, Action action);  // throws on a bad pattern
    void getSegments(std::string pattern, Action action);
    void onFailure(FailureHook hook);

    // `segments` are the decoded raw segments of the request (http::decodePathSegments).
    void handle(const http::Request& request, const std::vector<std::string>& segments,
                http::Response& response) const;

private:
    struct Route;
    void failed(const http::Request& request, std::string_view failure) const;

    std::vector<std::unique_ptr<Route>> routes_;
    FailureHook failureHook_;
};

}  // namespace kelm::router
