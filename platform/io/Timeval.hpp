// A socket time limit as the timeval that SO_RCVTIMEO and SO_SNDTIMEO take (hiredis sets the
// same options from one). To the socket a zero timeval means "no limit", so a limit is never
// written as zero: std::nullopt gives the zero timeval (no limit); a duration gives that limit,
// and a duration of zero or less the shortest one, 1 ms. Pure; any thread.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <optional>

namespace kelm::io {

inline timeval toTimeval(std::optional<std::chrono::milliseconds> limit) {
    if (!limit) return timeval{0, 0};
    const auto ms = limit->count() > 0 ? limit->count() : 1;
    return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

}  // namespace kelm::io
