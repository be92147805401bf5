// The long description of kelm-api shown by the help and error screens: 30 lines joined by
// line feeds, no line feed after the last. A constant; any thread.
#pragma once

#include <string_view>

namespace kelm::server {

std::string_view optsDoc();

}  // namespace kelm::server
