// The process environment as an ordered list of (name, value) pairs, read once.
// A name matches only exactly; when it occurs more than once the first occurrence counts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::env {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The environment this process received, in order.
Environment fromProcess();

// The value of the first entry named exactly `name`; set-but-empty gives an empty value.
std::optional<std::string_view> lookup(const Environment& environment, std::string_view name);

}  // namespace kelm::env
