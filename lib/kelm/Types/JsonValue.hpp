// A JSON value as read from text, for the readers of our answers: numbers keep the text they
// were written with, so a reader can apply its own rules (exponent limit, integral or not,
// range) instead of seeing a double. Parsing is strict RFC 8259 and refuses invalid UTF-8.
// Pure; any thread; values are plain data.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelm {

enum class JsonKind { Null, Boolean, Number, String, Array, Object };

// "Null", "Boolean", "Number", "String", "Array" or "Object": the names failures use.
std::string_view jsonKindName(JsonKind kind);

struct JsonMember;

struct JsonValue {
    JsonKind kind = JsonKind::Null;
    bool boolean = false;
    std::string text;                 // String: its UTF-8 bytes; Number: its text as written
    std::vector<JsonValue> elements;  // Array
    std::vector<JsonMember> members;  // Object, in the order of the text

    // The value of the member named exactly `key` (the last one when the text repeats a key),
    // or nullptr.
    const JsonValue* find(std::string_view key) const;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
inline constexpr std::size_t jsonMaxDepth = 512;

// Parses one JSON text (surrounding whitespace allowed), or says where and why it is not one.
std::expected<JsonValue, std::string> parseJson(std::string_view text);

// A step of a failure's location: an object key or an array position.
using JsonPathStep = std::variant<std::string, std::size_t>;

struct JsonReadError {
    std::string message;
    std::vector<JsonPathStep> location;  // from the top level to the failing value

    friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

// A location as text: "$" for the top level, then ".key" or "['odd key']" and "[3]" per step,
// e.g. "$.blocks[1][3]".
std::string jsonLocationText(const std::vector<JsonPathStep>& location);

}  // namespace kelm
