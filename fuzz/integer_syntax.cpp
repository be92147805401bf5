// The integer syntax users type (options and numeric environment variables) and the reader of
// --block-size, over arbitrary text. A value that reads also reads back from its decimal,
// hexadecimal and octal forms, negated, and wrapped in parentheses and white space; a block
// size is a positive whole number of MiB whose number part reads as that many MiB.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/Check.hpp"
#include "kelm-api/Cli/IntegerSyntax.hpp"
#include "kelm-api/Cli/Opts.hpp"

namespace {

using kelm::server::parseBlockSize;
using kelm::server::parseIntegerSyntax;

// The magnitude in the given base with its prefix ("0x1f", "0o17"), a "-" before it when
// negative. The magnitude of the smallest value is computed unsigned, as it has no positive.
std::string formatted(std::int64_t value, int base) {
    const bool negative = value < 0;
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value)
                                       : static_cast<std::uint64_t>(value);
    char buffer[32];
    if (base == 16) {
        std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(magnitude));
    } else if (base == 8) {
        std::snprintf(buffer, sizeof buffer, "0o%llo", static_cast<unsigned long long>(magnitude));
    } else {
        std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(magnitude));
    }
    return (negative ? "-" : "") + std::string(buffer);
}

void checkInteger(std::string_view text) {
    const auto value = parseIntegerSyntax(text);
    if (!value) return;
    for (int base : {10, 16, 8}) {
        KELM_FUZZ_CHECK(parseIntegerSyntax(formatted(*value, base)) == value);
    }
    const std::string wrapped = "( \t(" + std::string(text) + ")\xE3\x80\x80)";  // U+3000
    KELM_FUZZ_CHECK(parseIntegerSyntax(wrapped) == value);
    if (*value > 0) KELM_FUZZ_CHECK(parseIntegerSyntax("-" + std::to_string(*value)) == -*value);
}

void checkBlockSize(std::string_view text) {
    constexpr std::int64_t mebibyte = 1024 * 1024;
    const auto size = parseBlockSize(text);
    if (!size) {
        KELM_FUZZ_CHECK(size.error() == "invalid --block-size, only MiB suffix is supported, example: 2M" ||
                        size.error() == "block size must be positive integer, example: 2M, 4M, 8M");
        return;
    }
    KELM_FUZZ_CHECK(*size > 0 && *size % mebibyte == 0);
    KELM_FUZZ_CHECK(!text.empty() && (text.back() == 'M' || text.back() == 'm'));
    KELM_FUZZ_CHECK(parseBlockSize(std::to_string(*size / mebibyte) + "M") == *size);
    KELM_FUZZ_CHECK(parseBlockSize(formatted(*size / mebibyte, 16) + "m") == *size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkInteger(text);
    checkBlockSize(text);
    return 0;
}
