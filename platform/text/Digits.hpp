// Fixed-width decimal fields of date and time texts, appended without a formatting library.
#pragma once

#include <ctime>
#include <string>

namespace kelm::text {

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
