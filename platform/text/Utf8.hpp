// UTF-8 validation and repair of byte strings: paths and file names are bytes, the JSON texts
// and Redis keys of the system are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kelm::text {

bool isValidUtf8(std::string_view bytes);

// The bytes with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD
// (EF BF BD), one replacement per such byte. Valid input comes back unchanged.
std::string toValidUtf8(std::string_view bytes);

}  // namespace kelm::text
