/*
 * Reads a typed integer by consuming a string_view from the front. parseIntegerSyntax counts and
 * strips the opening parentheses, lets signedNumber take the sign, base prefix and digits, then
 * demands as many closing ones. The helpers shorten the view they are handed, so what one step
 * leaves is the input of the next, and a refusal in any step makes the whole result nothing.
 */
#include "kelm-api/Cli/IntegerSyntax.hpp"

#include <limits>

namespace kelm::server {
namespace {

// The length in bytes of the white-space character that starts `text`, 0 if none.
std::size_t whiteSpaceAt(std::string_view text) {
    if (text.empty()) return 0;
    // Where char is signed, a byte such as 0xC2 would be negative and match none of the cases
    // below, hence the cast.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    switch (byte(0)) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        return 1;
    case 0xC2:  // U+00A0
        return text.size() >= 2 && byte(1) == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680
        return text.size() >= 3 && byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;
    case 0xE2:
        if (text.size() < 3) return 0;
        if (byte(1) == 0x80) {
            unsigned char last = byte(2);
            // U+2000–U+200A, U+202F
            return (last >= 0x80 && last <= 0x8A) || last == 0xAF ? 3 : 0;
        }
        return byte(1) == 0x81 && byte(2) == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
        return text.size() >= 3 && byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;
    default:
        return 0;
    }
}

void skipWhiteSpace(std::string_view& text) {
    while (std::size_t length = whiteSpaceAt(text)) text.remove_prefix(length);
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Above every base in use, so any other character ends the digit loop in magnitude.
    return 99;
}

// The magnitude of the digits that start `text`, consumed; nothing when there is no digit of
// the base or the magnitude exceeds `limit`.
std::optional<std::uint64_t> magnitude(std::string_view& text, int base, std::uint64_t limit) {
    std::uint64_t value = 0;
    std::size_t count = 0;
    while (count < text.size() && digitValue(text[count]) < base) {
        auto digit = static_cast<std::uint64_t>(digitValue(text[count]));
        auto radix = static_cast<std::uint64_t>(base);
        // Tested before multiplying, so the sum never passes the limit. With limit
        // 9223372036854775807 and value 922337203685477580, a next digit 7 gives a bound of
        // 922337203685477580 and passes; 8 gives 922337203685477579 and is refused.
        if (value > (limit - digit) / radix) return std::nullopt;
        value = value * radix + digit;
        ++count;
    }
    if (count == 0) return std::nullopt;
    text.remove_prefix(count);
    return value;
}

// [ "-" [white space] ] NUMBER, consumed from `text`.
std::optional<std::int64_t> signedNumber(std::string_view& text) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
        skipWhiteSpace(text);
    }
    int base = 10;
    // A lone "0" stays decimal. "0x" with nothing behind it loses its prefix here and is then
    // refused by magnitude for having no digit.
    if (text.size() >= 2 && text[0] == '0') {
        char marker = text[1];
        if (marker == 'x' || marker == 'X') base = 16;
        if (marker == 'o' || marker == 'O') base = 8;
        if (base != 10) text.remove_prefix(2);
    }
    const std::uint64_t maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    auto value = magnitude(text, base, negative ? maxPositive + 1 : maxPositive);
    if (!value) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(*value);
    // 2^63 has no positive int64_t counterpart to negate, so the minimum is returned directly.
    if (*value == maxPositive + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*value);
}

}  // namespace

std::optional<std::int64_t> parseIntegerSyntax(std::string_view text) {
    skipWhiteSpace(text);
    std::size_t open = 0;
    while (!text.empty() && text.front() == '(') {
        ++open;
        text.remove_prefix(1);
        skipWhiteSpace(text);
    }
    auto value = signedNumber(text);
    if (!value) return std::nullopt;
    // White space is skipped only ahead of a ")", so "(4 )" is accepted while "4 " and "(4) "
    // leave a rest and are refused.
    for (; open > 0; --open) {
        skipWhiteSpace(text);
        if (text.empty() || text.front() != ')') return std::nullopt;
        text.remove_prefix(1);
    }
    if (!text.empty()) return std::nullopt;
    return value;
}

}  // namespace kelm::server
