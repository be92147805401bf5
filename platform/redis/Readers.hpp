// Reading a reply as the kind of result a command gives: an integer, a truth value, optional
// bytes, a status, a list of byte strings or field/value pairs. Each reader returns nullopt
// when the reply is of another kind (above all an error reply), so that the caller can print
// the reply (printReply) in its message. The string views point into the Reply, which must
// outlive them. Pure functions: any thread.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/redis/Reply.hpp"

namespace kelm::redis {

// An integer reply; or a status or bulk reply whose text begins with an integer (an optional
// "-" or "+" and at least one digit, anything may follow) that fits a long long.
std::optional<long long> readInteger(ReplyView reply);

// The integers 1 (true) and 0 (false); nothing else, a nil reply included.
std::optional<bool> readTruth(ReplyView reply);

// A status reply's text.
std::optional<std::string_view> readStatus(ReplyView reply);

// A bulk reply's bytes, or an absent value for a nil reply: the outer optional is empty only
// for a reply of another kind.
std::optional<std::optional<std::string_view>> readOptionalBytes(ReplyView reply);

// An array of bulk strings (KEYS).
std::optional<std::vector<std::string_view>> readBytesList(ReplyView reply);

// An array of an even number of bulk strings, read as field/value pairs (HGETALL).
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> readPairs(ReplyView reply);

}  // namespace kelm::redis
