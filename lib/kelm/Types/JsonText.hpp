// The compact JSON writer of every answer: string escaping, integers, and small objects whose
// members come out in ascending byte order of their keys. Pure; any thread; a JsonObject
// belongs to the thread that builds it.
//
// Strings are written byte for byte: \" \\ \n \r \t, other bytes below 0x20 as \u00xx
// (lowercase hex), everything else unchanged, "/" and DEL included. Bytes that are not part of
// a valid UTF-8 sequence become U+FFFD, so the text is always valid UTF-8.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/Digits.hpp"

namespace kelm {

// Appends `text` as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view text);

// Appends the decimal digits of `value`, "-" first when it is negative (text::appendDecimal).
template <std::integral Integer>
    requires(!std::same_as<Integer, bool>)
void appendJsonInteger(std::string& out, Integer value) {
    text::appendDecimal(out, value);
}

// A flat JSON object of string, integer and boolean members. Whatever order they are added
// in, text() writes them in ascending byte order of their keys; adding a key again replaces
// its value.
class JsonObject {
public:
    JsonObject& add(std::string key, bool value);
    JsonObject& add(std::string key, std::string_view value);
    JsonObject& add(std::string key, const char* value) {
        return add(std::move(key), std::string_view(value));
    }
    JsonObject& add(std::string key, const std::string& value) {
        return add(std::move(key), std::string_view(value));
    }
    template <std::integral Integer>
        requires(!std::same_as<Integer, bool>)
    JsonObject& add(std::string key, Integer value) {
        std::string text;
        appendJsonInteger(text, value);
        return addRaw(std::move(key), std::move(text));
    }

    // The compact text, e.g. {"count":3,"ok":true}.
    std::string text() const;

private:
    JsonObject& addRaw(std::string key, std::string valueText);

    std::vector<std::pair<std::string, std::string>> members_;  // key, value already written
};

}  // namespace kelm
