#include "lib/kelm/Lib/SizeText.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace kelm {
namespace {

// Adds one to the decimal digits in `digits` (no sign), carrying as far as needed.
void incrementDecimal(std::string& digits) {
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return;
        }
        *it = '0';
    }
    digits.insert(digits.begin(), '1');
}

// `quotient` (finite, >= 1.0) with exactly one decimal. The shortest round-trip digits come
// first; only those digits are rounded, never the exact binary value.
std::string oneDecimal(double quotient) {
    char buffer[64];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, quotient, std::chars_format::scientific);
    // 64 characters always hold a double in scientific form.
    if (error != std::errc()) std::abort();
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

    // text is d[.ddd]e[+-]XX: the significant digits and the power of ten of the first one.
    const std::size_t exponentAt = text.find('e');
    std::string significant;
    for (char c : text.substr(0, exponentAt)) {
        if (c != '.') significant.push_back(c);
    }
    int exponent = 0;
    const std::string_view exponentText = text.substr(exponentAt + 1);
    const char* exponentBegin = exponentText.data() + (exponentText.front() == '+' ? 1 : 0);
    std::from_chars(exponentBegin, exponentText.data() + exponentText.size(), exponent);

    // A quotient >= 1.0 has exponent >= 0 and so exponent + 1 integer digits; the ones that
    // the shortest form does not hold are zeros.
    const std::size_t integerDigits = static_cast<std::size_t>(exponent) + 1;
    std::string digits = significant.substr(0, integerDigits);
    digits.resize(integerDigits, '0');
    digits.push_back(integerDigits < significant.size() ? significant[integerDigits] : '0');
    const std::string_view rest = integerDigits + 1 < significant.size()
                                      ? std::string_view(significant).substr(integerDigits + 1)
                                      : std::string_view();

    bool roundUp = false;
    if (rest == "5") {
        roundUp = (digits.back() - '0') % 2 == 1;  // an exact tie goes to the even decimal
    } else if (!rest.empty()) {
        roundUp = rest.front() >= '5';
    }
    if (roundUp) incrementDecimal(digits);
    digits.insert(digits.end() - 1, '.');
    return digits;
}

}  // namespace

std::string formatFileSize(std::int64_t count) {
    // The conversion rounds to nearest, ties to even; the division by 2^20 is exact.
    const double quotient = static_cast<double>(count) / static_cast<double>(mebibyte);
    if (quotient < 1.0) return "<1.0 MiB";
    return oneDecimal(quotient) + " MiB";
}

std::string fileNameOfPath(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace kelm
