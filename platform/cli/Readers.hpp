// Value readers and default printers for options. A reader turns the option's word into a
// value or an error text, which the parser puts after "option NAME: ". Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::cli {

template <class V>
using Reader = std::function<std::expected<V, std::string>(std::string_view)>;

// Any word, the empty one included, unchanged.
Reader<std::string> textReader();

// "cannot parse value `WORD'", the text of a reader whose parse function refuses the word.
std::string cannotParseValue(std::string_view word);

// A reader from a parse function that says only yes or no.
template <class V>
Reader<V> parsingReader(std::function<std::optional<V>(std::string_view)> parse) {
    return [parse = std::move(parse)](std::string_view word) -> std::expected<V, std::string> {
        if (auto value = parse(word)) return *value;
        return std::unexpected(cannotParseValue(word));
    };
}

// A text default as shown in the help: between double quotes, with '"' and '\' escaped.
std::string showQuoted(const std::string& text);

// A number default as shown in the help: plain decimal.
std::string showDecimal(const std::int64_t& number);

}  // namespace kelm::cli
