/*
 * Renders a log line in two steps that must agree: renderedLineSize works out the byte count from
 * the lengths alone, and appendLine writes exactly that many bytes. The Logger decides from the
 * size whether a line still fits its buffer, so a change of layout in one must be made in the
 * other. The timestamp comes from a per-thread cache, refilled when the second changes.
 */
#include "platform/log/LineFormat.hpp"

#include <charconv>

#include "platform/text/Digits.hpp"

namespace kelm::logging {
namespace {

constexpr std::string_view delimiter = "  ";

using text::appendClockTime;
using text::appendDecimal;
using text::appendTwoDigits;

// Starts at 1 so that zero counts as one digit; 120 goes to 12 and then to 1, giving 3.
std::size_t decimalLength(std::size_t value) {
    std::size_t length = 1;
    while (value >= 10) {
        value /= 10;
        ++length;
    }
    return length;
}

// Length digits, colon, payload and comma: a 19-byte timestamp takes 2 + 1 + 19 + 1 = 23 bytes.
std::size_t netstringSize(std::size_t payload) { return decimalLength(payload) + 1 + payload + 1; }

void appendNetstring(std::string& out, std::string_view payload) {
    appendDecimal(out, static_cast<std::int64_t>(payload.size()));
    out.push_back(':');
    out.append(payload);
    out.push_back(',');
}

}  // namespace

std::string formatLocalTimestamp(std::time_t when) {
    std::tm parts{};
    if (::localtime_r(&when, &parts) == nullptr) ::gmtime_r(&when, &parts);
    std::string out;
    out.reserve(19);
    const long long year = 1900LL + parts.tm_year;
    if (year >= 0 && year < 1000) {  // keep four digits for the (theoretical) early years
        appendTwoDigits(out, static_cast<int>(year / 100));
        appendTwoDigits(out, static_cast<int>(year % 100));
    } else {
        appendDecimal(out, year);
    }
    out.push_back('-');
    appendTwoDigits(out, parts.tm_mon + 1);
    out.push_back('-');
    appendTwoDigits(out, parts.tm_mday);
    out.push_back('T');
    appendClockTime(out, parts);
    return out;
}

// The view points into this thread's cache, and a later call on the same thread may overwrite it,
// so it must be used before then.
std::string_view currentTimestamp() {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    // The empty test matters when time() itself returns -1, which equals the initial cachedSecond.
    if (now != cachedSecond || cached.empty()) {
        cached = formatLocalTimestamp(now);
        cachedSecond = now;
    }
    return cached;
}

std::size_t renderedLineSize(bool netstrings, std::string_view timestamp, char /*letter*/,
                             std::string_view message) {
    if (netstrings) {
        return netstringSize(timestamp.size()) + netstringSize(1) + netstringSize(message.size()) +
               1;
    }
    // A 19-byte timestamp and a 5-byte message give 19 + 2 + 1 + 2 + 5 + 1 = 30.
    return timestamp.size() + delimiter.size() + 1 + delimiter.size() + message.size() + 1;
}

void appendLine(std::string& out, bool netstrings, std::string_view timestamp, char letter,
                std::string_view message) {
    const std::string_view letterText(&letter, 1);
    if (netstrings) {
        appendNetstring(out, timestamp);
        appendNetstring(out, letterText);
        appendNetstring(out, message);
    } else {
        out.append(timestamp);
        out.append(delimiter);
        out.append(letterText);
        out.append(delimiter);
        out.append(message);
    }
    out.push_back('\n');
}

}  // namespace kelm::logging
