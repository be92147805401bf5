// Matches command-line words against an option table, left to right. Each option takes at most
// one word; a second occurrence is an unknown option. Options are tried in table order, so of
// two options with the same short name the first one still available wins. The matcher only
// reports what it found; the caller's callback converts and stores the values. Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/cli/OptionDoc.hpp"

namespace kelm::cli {

struct MatchCompleted {};                     // every word was taken by an option
struct MatchHelp {};                          // a help option was met; later words were not read
struct MatchFailed { std::string message; };  // the first offending word, as a usage message

using MatchOutcome = std::variant<MatchCompleted, MatchHelp, MatchFailed>;

// Called as soon as an option takes its word: the option's index in the table and its value
// (empty for a switch). Returns the reader's error text when the value does not convert.
using TakeOption = std::function<std::optional<std::string>(std::size_t index, std::string_view value)>;

MatchOutcome matchWords(std::span<const OptionDoc> options, std::span<const std::string> words,
                        const TakeOption& take);

}  // namespace kelm::cli
