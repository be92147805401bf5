// Request targets: the absolute form taken back to the origin form, and the decoding of the
// path without its query, split at every "/" after the leading one, each segment
// percent-decoded into raw bytes ("+" stays "+"). Empty segments keep their place: "/a//b/"
// gives a, "", b, "". Pure; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::http {

// The origin form ("/a.bin?x") of an absolute-form target ("http://host:8082/a.bin?x", scheme
// http or https in any case): the path and query after the authority, with "/" for an empty
// path. nullopt for any other target. The authority is not looked at: every name by which a
// client reaches this server names it.
std::optional<std::string> originForm(std::string_view target);

// nullopt when the path does not begin with "/" or holds a malformed percent-escape ("%" not
// followed by two hexadecimal digits). Neither the static files nor the routes can answer such
// a target: the application in front of both answers it with 400 Bad Request.
std::optional<std::vector<std::string>> decodePathSegments(std::string_view target);

}  // namespace kelm::http
