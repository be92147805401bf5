// Control characters written visibly, for texts that must stay on one line (log lines). Every
// C0 control byte (0x00-0x1F) and DEL (0x7F) becomes "\n", "\r" or "\t" for the line feed,
// carriage return and tab, and "\x" with two lowercase hexadecimal digits for the others (ESC
// is "\x1b"); every other byte stays as it is, the backslash too. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kelm::text {

bool hasControlBytes(std::string_view text);

// The text with its control bytes escaped; a text without any comes back unchanged.
std::string escapeControlBytes(std::string_view text);

}  // namespace kelm::text
