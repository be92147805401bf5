// The integer syntax shared by the integer options, the number part of --block-size and the
// numeric environment variables, and the block-size reader built on it.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/Cli/IntegerSyntax.hpp"
#include "kelm-api/Cli/Opts.hpp"

namespace kelm::server {
namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

TEST(IntegerSyntax, AcceptsOneNumberWithItsWhiteSpaceParenthesesAndSign) {
    struct Case {
        std::string text;
        std::int64_t value;
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"8082", 8082},
        {"007", 7},                          // leading zeros stay decimal
        {"0x1F92", 8082},
        {"0X1f92", 8082},
        {"0o17", 15},
        {"0O17", 15},
        {"-1", -1},
        {"- 5", -5},                         // white space may follow the minus sign
        {"( - 5 )", -5},
        {"(-5)", -5},
        {"((( 4)) )", 4},
        {"( (\t-0x10\n) )", -16},
        {" \t\n\v\f\r8080", 8080},
        {"\u00A08080", 8080},                // no-break space
        {"\u30008080", 8080},                // ideographic space
        {"\u1680\u2000\u200A\u202F\u205F7", 7},
        {"(\u00A07\u3000)", 7},
        {"9223372036854775807", int64Max},
        {"-9223372036854775808", int64Min},
        {"0x7fffffffffffffff", int64Max},
        {"-0x8000000000000000", int64Min},
        {"00000000000000000000000000000000000000001", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseIntegerSyntax(c.text), std::optional<std::int64_t>(c.value)) << "`" << c.text << "'";
    }
}

TEST(IntegerSyntax, RefusesEverythingElse) {
    for (const std::string text : {
             "", " ", "-", "()", "(5", "5)", "((5)", "(5))",
             "-(5)", "- (5)", "--5", "+5", "+ 5",
             "8080 ", "8080\n", "(8080) ", "5 )",
             "0x", "0X", "0o", "0o8", "0xg", "0b1", "0b", "1_000", "1,000", "1.5", "80.0", "8e3", "1e3",
             "x1", "abc", "\u0665",                   // only ASCII digits count
             "\u00858080",                            // next line is no space separator
             "\u200B8080",                            // nor is the zero-width space,
             "\u20288080", "\u20298080",              // nor the line and paragraph separators
             "\xC2", "\xE2\x80",                      // a cut-off sequence is no white space either
             "9223372036854775808",                   // outside the signed 64-bit range: refused,
             "-9223372036854775809",                  // not wrapped
             "18446744073709551616",
             "0x8000000000000000",
             "99999999999999999999999999999",
         }) {
        EXPECT_EQ(parseIntegerSyntax(text), std::nullopt) << "`" << text << "'";
    }
}

TEST(BlockSize, ReadsMebibytesWithAnMSuffix) {
    const std::string notMiB = "invalid --block-size, only MiB suffix is supported, example: 2M";
    const std::string notPositive = "block size must be positive integer, example: 2M, 4M, 8M";
    struct Case {
        std::string text;
        std::expected<std::int64_t, std::string> result;
    };
    const std::vector<Case> cases = {
        {"4M", 4194304},
        {"4m", 4194304},
        {"0x10m", 16777216},
        {"0xaM", 10485760},                  // hexadecimal letters of either case
        {"0x\uFB00M", 255 * 1048576LL},      // the "ff" ligature upper-cases to "FF"
        {"\uFB00M", std::unexpected(notPositive)},
        {"8796093022207M", 8796093022207LL * 1048576},  // the largest that fits in 64 bits
        {"8796093022208M", std::unexpected(notPositive)},
        {"99999999999999999999M", std::unexpected(notPositive)},
        {"4\u00C9", std::unexpected(notMiB)},
        {"M\u0301", std::unexpected(notMiB)},       // the last character is the accent, not "M"
        {"", std::unexpected(notMiB)},
    };
    for (const Case& c : cases) EXPECT_EQ(parseBlockSize(c.text), c.result) << "`" << c.text << "'";
}

}  // namespace
}  // namespace kelm::server
