/*
 * Turns the text of a JSON number into an int64 by working on its decimal digits, never through a
 * double, so no rounding can hide a fraction or change a large value. The text is split into a
 * coefficient and a power of ten; then the exponent limit, integrality and range are tested in
 * that order, which decides the message when several apply. The caller must pass a valid JSON
 * number: characters after it are not looked at.
 */
#include "lib/kelm/Types/JsonInteger.hpp"

#include <charconv>

#include "platform/text/Digits.hpp"

namespace kelm {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Exponents are held exactly up to this many digits; a longer one is kept as text.
constexpr std::size_t exactExponentDigits = 18;

// `digits` (a decimal number of more than 18 digits, no sign) less `small`, which is far
// smaller than it: no text holds 10^18 fraction digits.
std::string decimalMinus(std::string digits, std::int64_t small) {
    // Holds what is left of `small` plus the borrow from the column before. "1000" less 12 runs 8,
    // 8, 9, 0 from the right, giving "0988", and the leading zero is cut at the end.
    std::int64_t borrow = small;
    for (auto it = digits.rbegin(); it != digits.rend() && borrow > 0; ++it) {
        std::int64_t digit = (*it - '0') - borrow % 10;
        borrow /= 10;
        if (digit < 0) {
            digit += 10;
            ++borrow;
        }
        *it = static_cast<char>('0' + digit);
    }
    return digits.substr(digits.find_first_not_of('0'));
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
    bool negativeExponent = false;
    std::string_view exponentDigits;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        exponentDigits = rest.substr(i + 1);
        if (!exponentDigits.empty() && (exponentDigits[0] == '+' || exponentDigits[0] == '-')) {
            negativeExponent = exponentDigits[0] == '-';
            exponentDigits.remove_prefix(1);
        }
        // Leading zeros go first so that the length reflects the size: 1e followed by thirty zeros
        // is exponent 0, not a long one.
        const std::size_t significant = exponentDigits.find_first_not_of('0');
        exponentDigits.remove_prefix(significant == std::string_view::npos
                                         ? exponentDigits.size()
                                         : significant);
    }
    const auto tooLarge = [](std::string_view exponentText) {
        return "found a number with exponent " + std::string(exponentText) +
               ", but it must not be greater than " + text::decimal(jsonMaxDecimalExponent);
    };

    std::int64_t exponent = 0;
    if (exponentDigits.size() > exactExponentDigits) {
        if (!negativeExponent) {
            return std::unexpected(tooLarge(decimalMinus(std::string(exponentDigits),
                                                         fractionDigits)));
        }
        // Far below any digit of the coefficient: only a zero coefficient is integral.
        if (coefficient.find_first_not_of('0') == std::string::npos) return 0;
        return std::unexpected("unexpected floating number " + std::string(numberText));
    }
    // At most 18 digits reach this loop, so the sum cannot overflow.
    for (char c : exponentDigits) exponent = exponent * 10 + (c - '0');
    if (negativeExponent) exponent = -exponent;
    // Treats the coefficient as an integer: 12.50e1 has coefficient 1250 and exponent 1 - 2 = -1,
    // and dropping one zero gives 125.
    exponent -= fractionDigits;

    // Comes before the zero test, so 0e2000 fails although its value is zero.
    if (exponent > jsonMaxDecimalExponent) {
        return std::unexpected(tooLarge(text::decimal(exponent)));
    }

    const std::size_t firstNonZero = coefficient.find_first_not_of('0');
    if (firstNonZero == std::string::npos) return 0;  // 0, -0, 0.000, 0e5 ...
    std::string digits = coefficient.substr(firstNonZero);
    if (exponent < 0) {
        // Integral only when every digit below the units is zero.
        const auto dropped = static_cast<std::size_t>(-exponent);
        // The first digit is not zero, so dropping all digits would lose a nonzero one; testing
        // this first also keeps the subtraction from wrapping.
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
    // The sign must be in place before the conversion: -9223372036854775808 fits, but its
    // magnitude alone does not.
    if (negative) digits.insert(digits.begin(), '-');
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Nineteen digits can still be too many, as in 9223372036854775808.
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::unexpected(outOfRange);
    }
    return value;
}

}  // namespace kelm
