// The program's version text, fixed at build time. A constant; any thread.
#pragma once

#include <string_view>

namespace kelm {

inline constexpr std::string_view cliVersion = "1.7.0.0";

}  // namespace kelm
