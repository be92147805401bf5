// HTTP dates: the IMF-fixdate form that responses carry ("Sun, 06 Nov 1994 08:49:37 GMT") and
// the three forms a recipient must accept (IMF-fixdate, RFC 850, asctime). Pure; any thread.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::http {

// The IMF-fixdate text of a time (UTC), 29 characters.
std::string formatHttpDate(std::time_t time);

// The time an HTTP date names, or nullopt when the text is none of the three forms.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace kelm::http
