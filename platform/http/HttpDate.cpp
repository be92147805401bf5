/*
 * Converts between a time_t and HTTP date text, in UTC both ways. Parsing works on a string_view
 * that small helpers shorten from the front as they recognise each piece, so the order of the
 * calls is the grammar. What follows the day name picks the branch: a comma and a space lead to
 * the two GMT forms, a lone space to asctime. Both branches end in toTime, which checks the day
 * and builds the time.
 */
#include "platform/http/HttpDate.hpp"

#include <array>
#include <charconv>

#include "platform/text/Digits.hpp"

namespace kelm::http {
namespace {

using text::appendClockTime;
using text::appendTwoDigits;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                   "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a number of exactly `width` digits (width 0: one or more) from the front of `text`.
std::optional<int> takeNumber(std::string_view& text, std::size_t width) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // At most nine digits keeps the value within int. A longer run than `width` is refused, not
    // split: "123" with width 2 fails.
    if (digits == 0 || (width != 0 && digits != width) || digits > 9) return std::nullopt;
    int value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    text.remove_prefix(digits);
    return value;
}

bool takeLiteral(std::string_view& text, std::string_view literal) {
    // A mismatch leaves the text untouched, so callers can try one literal after another, as
    // takeMonth does.
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

std::optional<int> takeMonth(std::string_view& text) {
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (takeLiteral(text, kMonths[i])) return static_cast<int>(i);
    }
    return std::nullopt;
}

// "hh:mm:ss"
bool takeClock(std::string_view& text, std::tm& tm) {
    auto hour = takeNumber(text, 2);
    if (!hour || !takeLiteral(text, ":")) return false;
    auto minute = takeNumber(text, 2);
    if (!minute || !takeLiteral(text, ":")) return false;
    auto second = takeNumber(text, 2);
    if (!second) return false;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // Second 60 admits a leap second, which timegm carries over: 23:59:60 becomes 00:00:00 of the
    // next day.
    return *hour < 24 && *minute < 60 && *second <= 60;
}

// Skips the day name: three letters for IMF-fixdate and asctime, the full name for RFC 850.
bool skipDayName(std::string_view& text) {
    std::size_t letters = 0;
    while (letters < text.size() && ((text[letters] >= 'A' && text[letters] <= 'Z') ||
                                     (text[letters] >= 'a' && text[letters] <= 'z'))) {
        ++letters;
    }
    // The name is not compared with kDays or with the date; letters alone are enough.
    if (letters < 3) return false;
    text.remove_prefix(letters);
    return true;
}

std::optional<std::time_t> toTime(std::tm& tm, int day, int month, int year) {
    static constexpr std::array<int, 12> kMonthDays = {31, 29, 31, 30, 31, 30,
                                                       31, 31, 30, 31, 30, 31};
    // `month` is the zero-based index from takeMonth, which keeps this lookup in range.
    if (day < 1 || day > kMonthDays[static_cast<std::size_t>(month)]) return std::nullopt;
    tm.tm_mday = day;
    tm.tm_mon = month;
    tm.tm_year = year - 1900;
    tm.tm_isdst = 0;
    // timegm reads the fields as UTC; mktime would apply the local time zone.
    return ::timegm(&tm);
}

}  // namespace

std::string formatHttpDate(std::time_t time) {
    std::tm tm{};
    ::gmtime_r(&time, &tm);
    std::string out;
    out.reserve(29);
    out.append(kDays[static_cast<std::size_t>(tm.tm_wday)]).append(", ");
    appendTwoDigits(out, tm.tm_mday);
    out.push_back(' ');
    out.append(kMonths[static_cast<std::size_t>(tm.tm_mon)]).push_back(' ');
    const int year = tm.tm_year + 1900;
    // The year goes out as two pairs: 1994 gives 19, then 94.
    appendTwoDigits(out, year / 100 % 100);
    appendTwoDigits(out, year % 100);
    out.push_back(' ');
    appendClockTime(out, tm);
    out.append(" GMT");
    return out;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
    std::tm tm{};
    if (!skipDayName(text)) return std::nullopt;
    if (takeLiteral(text, ", ")) {
        // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" or RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT".
        auto day = takeNumber(text, 2);
        if (!day) return std::nullopt;
        // The character after the day tells the forms apart, and the second separator and the
        // year's width must then agree with it.
        const bool rfc850 = takeLiteral(text, "-");
        if (!rfc850 && !takeLiteral(text, " ")) return std::nullopt;
        auto month = takeMonth(text);
        if (!month || !takeLiteral(text, rfc850 ? "-" : " ")) return std::nullopt;
        auto year = takeNumber(text, rfc850 ? 2 : 4);
        if (!year || !takeLiteral(text, " ") || !takeClock(text, tm)) return std::nullopt;
        // Comparing the whole remainder also refuses trailing text.
        if (text != " GMT") return std::nullopt;
        // Two-digit years: the nearest century that does not put the date far in the future.
        int fullYear = *year;
        // The split is fixed: 69 gives 2069, 70 gives 1970.
        if (rfc850) fullYear += fullYear < 70 ? 2000 : 1900;
        return toTime(tm, *day, *month, fullYear);
    }
    // asctime "Sun Nov  6 08:49:37 1994"
    if (!takeLiteral(text, " ")) return std::nullopt;
    auto month = takeMonth(text);
    if (!month || !takeLiteral(text, " ")) return std::nullopt;
    // asctime pads a one-digit day with a second space. It is optional here, hence the ignored
    // result, and width 0 below takes "6" as well as "16".
    takeLiteral(text, " ");
    auto day = takeNumber(text, 0);
    if (!day || !takeLiteral(text, " ") || !takeClock(text, tm) || !takeLiteral(text, " ")) {
        return std::nullopt;
    }
    auto year = takeNumber(text, 4);
    if (!year || !text.empty()) return std::nullopt;
    return toTime(tm, *day, *month, *year);
}

}  // namespace kelm::http
