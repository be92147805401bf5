#include "lib/kelm/Types/JsonInteger.hpp"

#include <charconv>
#include <limits>

namespace kelm {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The written exponent, saturated far beyond any limit that matters so that absurd
// exponents cannot overflow the arithmetic below.
std::int64_t writtenExponent(std::string_view text) {
    constexpr std::int64_t saturation = std::numeric_limits<std::int64_t>::max() / 4;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (value < saturation) value = value * 10 + (c - '0');
    }
    if (value > saturation) value = saturation;
    return negative ? -value : value;
}

}  // namespace

std::expected<std::int64_t, std::string> jsonNumberToInt64(std::string_view numberText) {
    std::string_view rest = numberText;
    const bool negative = !rest.empty() && rest.front() == '-';
    if (negative) rest.remove_prefix(1);

    std::string coefficient;  // all digits, integer part then fraction
    std::size_t i = 0;
    for (; i < rest.size() && isDigit(rest[i]); ++i) coefficient.push_back(rest[i]);
    std::int64_t fractionDigits = 0;
    if (i < rest.size() && rest[i] == '.') {
        for (++i; i < rest.size() && isDigit(rest[i]); ++i) {
            coefficient.push_back(rest[i]);
            ++fractionDigits;
        }
    }
    std::int64_t exponent = 0;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        exponent = writtenExponent(rest.substr(i + 1));
    }
    exponent -= fractionDigits;

    if (exponent > jsonMaxDecimalExponent) {
        return std::unexpected("found a number with exponent " + std::to_string(exponent) +
                               ", but it must not be greater than " +
                               std::to_string(jsonMaxDecimalExponent));
    }

    const std::size_t firstNonZero = coefficient.find_first_not_of('0');
    if (firstNonZero == std::string::npos) return 0;  // 0, -0, 0.000, 0e5 ...
    std::string digits = coefficient.substr(firstNonZero);
    if (exponent < 0) {
        // Integral only when every digit below the units is zero.
        const auto dropped = static_cast<std::size_t>(-exponent);
        if (dropped >= digits.size() ||
            digits.find_first_not_of('0', digits.size() - dropped) != std::string::npos) {
            return std::unexpected("unexpected floating number " + std::string(numberText));
        }
        digits.resize(digits.size() - dropped);
    }

    const std::string outOfRange =
        "the number " + std::string(numberText) + " is outside the signed 64-bit range";
    // 19 digits is the most a signed 64-bit integer has.
    if (digits.size() + static_cast<std::size_t>(exponent > 0 ? exponent : 0) > 19) {
        return std::unexpected(outOfRange);
    }
    if (exponent > 0) digits.append(static_cast<std::size_t>(exponent), '0');
    if (negative) digits.insert(digits.begin(), '-');
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::unexpected(outOfRange);
    }
    return value;
}

}  // namespace kelm
