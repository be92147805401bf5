/*
 * Supplies the plain text reader and the strings that messages and help show for values; the
 * functions share no state.
 */
#include "platform/cli/Readers.hpp"

#include "platform/text/Digits.hpp"

namespace kelm::cli {

Reader<std::string> textReader() {
    return [](std::string_view word) -> std::expected<std::string, std::string> { return std::string(word); };
}

std::string cannotParseValue(std::string_view word) {
    return "cannot parse value `" + std::string(word) + "'";
}

std::string showQuoted(const std::string& text) {
    std::string shown = "\"";
    for (char c : text) {
        // The backslash goes in first, so a"b is shown as "a\"b".
        if (c == '"' || c == '\\') shown += '\\';
        shown += c;
    }
    return shown + "\"";
}

std::string showDecimal(const std::int64_t& number) {
    return text::decimal(number);
}

}  // namespace kelm::cli
