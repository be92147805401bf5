// The JSON reader's value model: strict parsing, number texts kept as written, and the
// integer reading of those texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lib/kelm/Types/JsonInteger.hpp"
#include "lib/kelm/Types/JsonValue.hpp"

namespace kelm {
namespace {

// Covers the path from JSON text to typed values. parseJson builds a tree whose numbers remain
// text, jsonNumberToInt64 later turns such a text into an integer or an error message, and
// jsonLocationText prints the steps that lead to a value in the tree. Keeping the number text lets
// the integer reading work on the exact digits instead of a rounded double.
TEST(ParseJson, ValuesOfEveryKind) {
    const auto value = parseJson(
        R"( {"n": -1.50e+3, "s": "a\"\u00e9", "t": true, "f": false, "z": null,
             "a": [1, [], {}], "n": 0 } )");
    ASSERT_TRUE(value.has_value()) << value.error();
    ASSERT_EQ(value->kind, JsonKind::Object);
    // Seven, not six: both "n" members are kept in the order written, and only find settles which
    // of them counts.
    ASSERT_EQ(value->members.size(), 7u);
    EXPECT_EQ(value->members[0].value.kind, JsonKind::Number);
    EXPECT_EQ(value->members[0].value.text, "-1.50e+3");  // as written
    EXPECT_EQ(value->find("n")->text, "0");               // a repeated key: the last one
    EXPECT_EQ(value->find("s")->text, "a\"\xc3\xa9");
    EXPECT_TRUE(value->find("t")->boolean);
    EXPECT_EQ(value->find("f")->kind, JsonKind::Boolean);
    EXPECT_FALSE(value->find("f")->boolean);
    EXPECT_EQ(value->find("z")->kind, JsonKind::Null);
    const JsonValue* array = value->find("a");
    ASSERT_EQ(array->elements.size(), 3u);
    EXPECT_EQ(array->elements[1].kind, JsonKind::Array);
    EXPECT_EQ(array->elements[2].kind, JsonKind::Object);
    EXPECT_EQ(value->find("missing"), nullptr);
    EXPECT_EQ(value->find("N"), nullptr);

    // Numbers that no double holds keep their text.
    const auto huge = parseJson("[1e1025, 123456789012345678901234567890]");
    ASSERT_TRUE(huge.has_value()) << huge.error();
    EXPECT_EQ(huge->elements[0].text, "1e1025");
    EXPECT_EQ(huge->elements[1].text, "123456789012345678901234567890");
}

TEST(ParseJson, RefusesWhatIsNotStrictJson) {
    // The elements are std::string so that the last text keeps its trailing NUL, which must be
    // refused like other text after the value.
    for (const std::string& text : std::vector<std::string>{
             "", " ", "{", "}", "[1,]", "[,1]", R"({"a":1,})", R"({"a" 1})", R"({a:1})",
             "[1 2]", "01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10", "NaN", "Infinity",
             "tru", "nulls", "'a'", R"("a)", R"("\x")", R"("\u12")", R"("\ud800")",
             R"("\udc00")", R"("\ud800\u0041")", "\"a\tb\"", "\"a\nb\"", "\"\xff\"",
             "\"\xc3\"", "\"\xed\xa0\x80\"", "[1] [2]", "\xef\xbb\xbf[]",
             std::string("[1]\0", 4)}) {
        const auto value = parseJson(text);
        EXPECT_FALSE(value.has_value()) << '"' << text << '"';
        // error() may be called only when there is no value, so a text that was wrongly accepted
        // skips this check.
        if (!value) {
            EXPECT_TRUE(value.error().starts_with("not a JSON text: ")) << value.error();
        }
    }
}

TEST(ParseJson, NestingIsBounded) {
    // The limit is inclusive: jsonMaxDepth nested arrays parse, and one more fails with a message
    // about nesting.
    const std::size_t allowed = jsonMaxDepth;
    EXPECT_TRUE(parseJson(std::string(allowed, '[') + std::string(allowed, ']')).has_value());
    const auto deep = parseJson(std::string(allowed + 1, '[') + std::string(allowed + 1, ']'));
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().find("nesting"), std::string::npos) << deep.error();
    // These brackets are never closed, so refusal is certain either way; the point is that the
    // parser returns at such depth instead of using up the stack.
    EXPECT_FALSE(parseJson(std::string(100000, '[')).has_value());
}

// The digits are read as one whole number, so the exponent held against 1024 is the written one
// less the count of fraction digits. 1.0e1025 is 10 x 10^1024: it passes that limit and then fails
// on range, while 1e1025 fails on the exponent. The limit holds for a zero coefficient too. A huge
// negative exponent is no exponent error: it gives 0 for a zero and "unexpected floating number"
// for 1e-99999999999999999999.
TEST(JsonNumberToInt64, ExponentIntegralityAndRange) {
    const struct {
        const char* text;
        std::int64_t value;  // when error is empty
        const char* error;
    } cases[] = {
        {"0", 0, ""},
        {"-0.0", 0, ""},
        {"7", 7, ""},
        {"2.0", 2, ""},
        {"2e3", 2000, ""},
        {"20e-1", 2, ""},
        {"1.5e1", 15, ""},
        {"0e99999999999999999999999", 0,
         "found a number with exponent 99999999999999999999999, but it must not be greater "
         "than 1024"},
        {"1.25e10000000000000000000", 0,
         "found a number with exponent 9999999999999999998, but it must not be greater than "
         "1024"},
        {"1e-99999999999999999999", 0, "unexpected floating number 1e-99999999999999999999"},
        {"0.0e-99999999999999999999", 0, ""},
        {"1e0000000000000000000000001", 10, ""},
        {"1e1024", 0, "the number 1e1024 is outside the signed 64-bit range"},
        {"10e1024", 0, "the number 10e1024 is outside the signed 64-bit range"},
        {"1e1025", 0, "found a number with exponent 1025, but it must not be greater than 1024"},
        {"1.0e1025", 0, "the number 1.0e1025 is outside the signed 64-bit range"},
        {"1.5", 0, "unexpected floating number 1.5"},
        {"-0.5", 0, "unexpected floating number -0.5"},
        {"1e-400", 0, "unexpected floating number 1e-400"},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
        {"9223372036854775808", 0, "the number 9223372036854775808 is outside the signed 64-bit range"},
        {"1e19", 0, "the number 1e19 is outside the signed 64-bit range"},
        {"1e18", 1000000000000000000, ""},
        {"00000000000000000000001", 1, ""},  // not JSON, but the digits alone decide
    };
    for (const auto& c : cases) {
        // Called without the parser, so the messages lack the "parsing Integer failed, " that the
        // KelmResponse reader puts before them.
        const auto read = jsonNumberToInt64(c.text);
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
            EXPECT_EQ(*read, c.value) << c.text;
        } else {
            ASSERT_FALSE(read.has_value()) << c.text;
            EXPECT_EQ(read.error(), c.error) << c.text;
        }
    }
}

TEST(JsonLocationText, StepsAsText) {
    EXPECT_EQ(jsonLocationText({}), "$");
    EXPECT_EQ(jsonLocationText({"blocks", std::size_t{1}, std::size_t{3}}), "$.blocks[1][3]");
    EXPECT_EQ(jsonLocationText({std::size_t{2}, "file_size"}), "$[2].file_size");
    // A name with a space, an apostrophe or a leading digit cannot follow a dot, so it is quoted
    // in brackets, with the apostrophe escaped.
    EXPECT_EQ(jsonLocationText({"a b", "it's", "9x"}), R"($['a b']['it\'s']['9x'])");
}

}  // namespace
}  // namespace kelm
