// The Content-Type of a served file, chosen by the last extension of its name (ASCII case
// ignored); "application/octet-stream" for every extension not in the table. Pure; any thread.
#pragma once

#include <string_view>

namespace kelm::staticfiles {

// `path` may hold directories; only the text after the last "." of its last component counts.
std::string_view contentTypeFor(std::string_view path);

}  // namespace kelm::staticfiles
