// Integers in decimal, bytes in hexadecimal and the fixed-width fields of date and time texts,
// appended to a string without a temporary or a formatting library. appendDecimal is the one
// integer-to-decimal routine: tshow, intToByteString and appendJsonInteger are names over it.
// Pure functions; any thread.
#pragma once

#include <charconv>
#include <concepts>
#include <ctime>
#include <limits>
#include <string>

namespace kelm::text {

// The value in decimal: "-" before a negative one, no leading zeros ("0" for zero), no "+",
// no grouping. Any integer type but bool.
template <std::integral Integer>
    requires(!std::same_as<Integer, bool>)
void appendDecimal(std::string& out, Integer value) {
    char digits[std::numeric_limits<Integer>::digits10 + 3];  // every digit and a sign
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// appendDecimal into a new string.
template <std::integral Integer>
    requires(!std::same_as<Integer, bool>)
std::string decimal(Integer value) {
    std::string out;
    appendDecimal(out, value);
    return out;
}

// The lowercase hexadecimal digits, by value.
inline constexpr char lowerHexDigits[] = "0123456789abcdef";

// The byte as two lowercase hexadecimal digits, high half first.
inline void appendHexByte(std::string& out, unsigned char byte) {
    out.push_back(lowerHexDigits[byte >> 4]);
    out.push_back(lowerHexDigits[byte & 0x0F]);
}

// The value's last two decimal digits (value >= 0).
inline void appendTwoDigits(std::string& out, int value) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// "HH:MM:SS" of the broken-down time.
inline void appendClockTime(std::string& out, const std::tm& time) {
    appendTwoDigits(out, time.tm_hour);
    out.push_back(':');
    appendTwoDigits(out, time.tm_min);
    out.push_back(':');
    appendTwoDigits(out, time.tm_sec);
}

}  // namespace kelm::text
