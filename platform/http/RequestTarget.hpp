// Request-target decoding: the path without its query, split at every "/" after the leading
// one, each segment percent-decoded into raw bytes ("+" stays "+"). Empty segments keep their
// place: "/a//b/" gives a, "", b, "". Pure; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::http {

// nullopt when the path does not begin with "/" or holds a malformed percent-escape ("%" not
// followed by two hexadecimal digits). Neither the static files nor the routes can answer such
// a target: the application in front of both answers it with 400 Bad Request.
std::optional<std::vector<std::string>> decodePathSegments(std::string_view target);

}  // namespace kelm::http
