// Decimal numbers and the fixed-width fields of date and time texts, appended to a string
// without a temporary or a formatting library. Pure functions; any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <ctime>
#include <string>

namespace kelm::text {

// The value in decimal: "-" before a negative one, no leading zeros.
inline void appendDecimal(std::string& out, std::int64_t value) {
    char digits[24];  // 19 digits and a sign cover every 64-bit value
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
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
