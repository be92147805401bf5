// The bytes of one log line: the timestamp, the level letter and the message, either joined
// by two spaces or each written as a netstring, then a line feed. Used by the Logger; pure
// functions apart from localTimestamp's read of the process's time zone. Any thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace kelm::logging {

// The local time of `when` as "YYYY-MM-DDTHH:MM:SS", every field after the year zero-padded
// to two digits; no fraction and no zone. Formats digits by hand: no locale is consulted.
std::string formatLocalTimestamp(std::time_t when);

// The timestamp of the current second. Cached per thread and per second, so most lines
// cost no localtime_r (which takes glibc's time-zone lock). A change of TZ made in the
// middle of a second shows from the next second on.
std::string_view currentTimestamp();

// Size in bytes of the rendered line, line feed included.
std::size_t renderedLineSize(bool netstrings, std::string_view timestamp, char letter,
                             std::string_view message);

// Appends the rendered line to `out`: "<timestamp>  <letter>  <message>\n", or with netstrings
// "<n>:<timestamp>,1:<letter>,<m>:<message>,\n". The message bytes go out unchanged.
void appendLine(std::string& out, bool netstrings, std::string_view timestamp, char letter,
                std::string_view message);

}  // namespace kelm::logging
