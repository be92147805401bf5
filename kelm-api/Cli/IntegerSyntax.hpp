// The one syntax of integers that users type, on the command line (--port, --redis-port,
// --worker, the number part of --block-size) and in the numeric environment variables:
//   [white space] { "(" [white space] } [ "-" [white space] ] NUMBER { [white space] ")" }
// with the parentheses balanced, NUMBER decimal (leading zeros allowed), 0x/0X hexadecimal or
// 0o/0O octal, ASCII digits only, and nothing at all after the number or its last ")". White
// space is the ASCII one (space, \t \n \v \f \r) and the Unicode space separators (U+00A0,
// U+1680, U+2000–U+200A, U+202F, U+205F, U+3000). A pure function; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelm::server {

// The value of the text, or nothing when it is malformed or outside the signed 64-bit range
// (such values are refused rather than wrapped).
std::optional<std::int64_t> parseIntegerSyntax(std::string_view text);

}  // namespace kelm::server
