// The integer reading of a JSON number from its text, for the readers of our answers.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelm {

// The exponent limit: a number written as coefficient x 10^e (the coefficient being all of its
// digits, e the written exponent less the number of fraction digits) with e above this fails.
inline constexpr std::int64_t jsonMaxDecimalExponent = 1024;

// The signed 64-bit integer that a valid JSON number text denotes ("2.0" is 2, "2e3" 2000), or
// the failure text, checked in this order:
//   "found a number with exponent E, but it must not be greater than 1024"
//   "unexpected floating number T"   (T the number as written)
//   "the number T is outside the signed 64-bit range"
std::expected<std::int64_t, std::string> jsonNumberToInt64(std::string_view numberText);

}  // namespace kelm
