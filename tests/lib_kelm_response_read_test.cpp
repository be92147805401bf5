// Reading the metadata answer back: round trips, tolerated variations, and every failure
// text with the location of the value that caused it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/kelm/Types/KelmResponse.hpp"

namespace kelm {
namespace {

using Location = std::vector<JsonPathStep>;

// The writer's members of a valid answer, as JSON texts.
const std::vector<std::pair<std::string, std::string>> baseMembers = {
    {"block_count", "2"},
    {"block_size", R"("2MiB")"},
    {"blocks", R"([[0,0,2097151,"pending"],[1,2097152,2097152,"ab"]])"},
    {"file_size", "2097153"},
    {"filepath", R"("/srv/www/f")"},
    {"msg", R"("")"},
    {"ok", "true"},
    {"path", R"("f")"},
};

// The base object with `key` given the value text `value`, or left out when it has none.
std::string objectWith(const std::string& key, std::optional<std::string> value) {
    // Members keep the order of baseMembers, which is the writer's key order, so a replaced value
    // stays in its usual place.
    std::string text = "{";
    for (const auto& [k, v] : baseMembers) {
        std::optional<std::string> member = v;
        // A key that matches no member, such as "", changes nothing and gives the complete valid
        // object.
        if (k == key) member = value;
        if (!member) continue;
        // Tests what has been written rather than the loop position, so leaving out the first
        // member, block_count, does not produce a leading comma.
        if (text.size() > 1) text += ",";
        text += "\"" + k + "\":" + *member;
    }
    return text + "}";
}

// The same answer as baseMembers in struct form; change the two together, since tests compare the
// parsed text with this object. The file is one byte longer than a 2 MiB block, so block 1 starts
// and ends at byte 2097152.
KelmResponse baseResponse() {
    KelmResponse response;
    response.ok = true;
    response.path = "f";
    response.filepath = "/srv/www/f";
    response.block_size = "2MiB";
    response.file_size = 2097153;
    response.block_count = 2;
    response.blocks = {{0, 0, 2097151, "pending"}, {1, 2097152, 2097152, "ab"}};
    return response;
}

TEST(KelmResponseFromJson, WriterTextsReadBack) {
    KelmResponse escaped = baseResponse();
    // Holds a backslash followed by the letter n and then a real newline, which must remain
    // distinct after the round trip, as well as control bytes and UTF-8 characters of two and four
    // bytes.
    escaped.msg = "q\"b\\n\n\x1b\x08\x0c/\x7f caf\xc3\xa9 \xf0\x9f\x98\x80";
    escaped.path = "a b/c";
    // The reader does not compare fields with each other: block_count stays 2 with three blocks in
    // the list, and a first byte of -1 reads back as it is.
    escaped.blocks.push_back({2, -1, 0, std::string(40, 'f')});
    KelmResponse extremes = defaultKelmResponse();
    // Both limits must survive exactly. Through a double, the maximum would round up to 2^63 and
    // no longer fit.
    extremes.file_size = std::numeric_limits<std::int64_t>::max();
    extremes.block_count = std::numeric_limits<std::int64_t>::min();

    for (const KelmResponse& response : {defaultKelmResponse(), baseResponse(), escaped,
                                         extremes}) {
        const std::string text = kelmResponseToJson(response);
        const auto read = kelmResponseFromJsonText(text);
        // The streamed message is evaluated only when the assertion fails, which is when error()
        // may be called.
        ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message;
        EXPECT_EQ(*read, response) << text;
    }
    // Compares without dereferencing: a result that holds an error is simply unequal to the
    // response, so no has_value check has to come first.
    EXPECT_EQ(kelmResponseFromJsonText(objectWith("", std::nullopt)), baseResponse());
}

TEST(KelmResponseFromJson, MemberOrderExtraKeysAndWhitespaceDoNotMatter) {
    std::string reversed = "{";
    for (auto it = baseMembers.rbegin(); it != baseMembers.rend(); ++it) {
        if (reversed.size() > 1) reversed += ", ";
        reversed += "\n \"" + it->first + "\" : " + it->second;
    }
    // Unknown keys are skipped, even with nested values. "OK" comes last and is false, so a lookup
    // that ignored case would change ok and fail the comparison.
    reversed += R"(, "extra": {"nested": [null]}, "OK": false })";
    const auto read = kelmResponseFromJsonText(reversed);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, baseResponse());
}

TEST(KelmResponseFromJson, IntegralNumbersInOtherForms) {
    const struct {
        const char* text;
        std::int64_t value;
    } cases[] = {
        {"5000000.0", 5000000},
        {"2e3", 2000},
        {"2E+3", 2000},
        {"2.50e1", 25},
        {"100e-2", 1},
        {"-0", 0},
        {"0.0e-7", 0},
        {"-1", -1},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"922337203685477580.7e1", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        // The value of a number counts, not its form. 922337203685477580.7e1 moves the point one
        // place and gives exactly the 64-bit maximum, which a detour through a double would miss.
        const auto read = kelmResponseFromJsonText(objectWith("file_size", c.text));
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
        EXPECT_EQ(read->file_size, c.value) << c.text;
    }
}

TEST(KelmResponseFromJson, StringEscapesOfOtherWritersAreDecoded) {
    const auto read = kelmResponseFromJsonText(
        objectWith("msg", R"("\u00e9\/\b\f\ud83d\ude00\u0041")"));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // The literal is split before "A" because A is a hex digit and would otherwise be taken into
    // the \x80 escape.
    EXPECT_EQ(read->msg, "\xc3\xa9/\b\f\xf0\x9f\x98\x80" "A");
}

// One refused text with the full message and the steps from the root to the value at fault. An
// empty location means the root itself.
struct FailureCase {
    std::string text;
    std::string message;
    Location location;
};

// A failed ASSERT leaves only this helper, so the remaining cases of the list are skipped while
// the calling test goes on.
void expectFailures(const std::vector<FailureCase>& cases) {
    for (const FailureCase& c : cases) {
        const auto read = kelmResponseFromJsonText(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error().message, c.message) << c.text;
        // Compared as text, so a mismatch is printed as a path such as $.blocks[0][3].
        EXPECT_EQ(jsonLocationText(read.error().location), jsonLocationText(c.location))
            << c.text;
    }
}

// The wording depends on the field: ok and filepath report "expected ..." alone, while msg, path,
// block_size and the numbers begin with "parsing ... failed". The location names the field, or is
// empty when the root has the wrong type.
TEST(KelmResponseFromJson, TypeMismatchesOfTheFields) {
    expectFailures({
        {"[]", "parsing KelmResponse failed, expected Object, but encountered Array", {}},
        {"null", "parsing KelmResponse failed, expected Object, but encountered Null", {}},
        {objectWith("ok", R"("true")"), "expected Bool, but encountered String", {"ok"}},
        {objectWith("msg", "1"), "parsing Text failed, expected String, but encountered Number",
         {"msg"}},
        {objectWith("path", "[]"), "parsing Text failed, expected String, but encountered Array",
         {"path"}},
        {objectWith("filepath", "null"), "expected String, but encountered Null", {"filepath"}},
        {objectWith("block_size", "2097152"),
         "parsing Text failed, expected String, but encountered Number", {"block_size"}},
        {objectWith("file_size", R"("5000000")"),
         "parsing Integer failed, expected Number, but encountered String", {"file_size"}},
        {objectWith("block_count", "false"),
         "parsing Integer failed, expected Number, but encountered Boolean", {"block_count"}},
        {objectWith("blocks", "{}"), "parsing [] failed, expected Array, but encountered Object",
         {"blocks"}},
    });
}

// A missing key has no value to point at, so the location is that of the object that lacks it,
// here the root. Reading stops at the first failure, so {} reports only "ok".
TEST(KelmResponseFromJson, MissingKeysAndTheFirstFailureWins) {
    expectFailures({
        {objectWith("blocks", std::nullopt), R"(key "blocks" not found)", {}},
        {objectWith("path", std::nullopt), R"(key "path" not found)", {}},
        {"{}", R"(key "ok" not found)", {}},
        // ok is read first, so a bad msg is not looked at.
        {R"({"msg":5,"path":"f"})", R"(key "ok" not found)", {}},
        {R"({"ok":1,"msg":5})", "expected Bool, but encountered Number", {"ok"}},
        {R"({"Ok":true,"ok ":true})", R"(key "ok" not found)", {}},
    });
}

// The exponent in the message is the adjusted one: -3.0e1026 has one fraction digit, is taken as
// -30 x 10^1025 and is reported with 1025.
TEST(KelmResponseFromJson, IntegerRule) {
    expectFailures({
        {objectWith("file_size", "1.5"), "parsing Integer failed, unexpected floating number 1.5",
         {"file_size"}},
        {objectWith("file_size", "5e-1"),
         "parsing Integer failed, unexpected floating number 5e-1", {"file_size"}},
        {objectWith("file_size", "1e1025"),
         "parsing Integer failed, found a number with exponent 1025, but it must not be "
         "greater than 1024",
         {"file_size"}},
        {objectWith("file_size", "-3.0e1026"),
         "parsing Integer failed, found a number with exponent 1025, but it must not be "
         "greater than 1024",
         {"file_size"}},
        // 15 x 10^1024 passes the exponent limit and then does not fit 64 bits.
        {objectWith("block_count", "1.5e1025"),
         "parsing Integer failed, the number 1.5e1025 is outside the signed 64-bit range",
         {"block_count"}},
        {objectWith("file_size", "9223372036854775808"),
         "parsing Integer failed, the number 9223372036854775808 is outside the signed 64-bit "
         "range",
         {"file_size"}},
        {objectWith("file_size", "-9223372036854775809"),
         "parsing Integer failed, the number -9223372036854775809 is outside the signed 64-bit "
         "range",
         {"file_size"}},
    });
}

// A row of the wrong length is located at the row, a wrong element at its column as well: in
// [[0,"1",0,"x"]] the string is at $.blocks[0][1]. Rows are numbered from 0, so a bad second row
// is reported as 1.
TEST(KelmResponseFromJson, BlockListRule) {
    expectFailures({
        {objectWith("blocks", R"([[0,0,0,"x"],"y"])"),
         "parsing (a, b, c, d) failed, expected Array, but encountered String",
         {"blocks", std::size_t{1}}},
        {objectWith("blocks", "[[0,0,0]]"),
         "cannot unpack array of length 3 into a tuple of length 4", {"blocks", std::size_t{0}}},
        {objectWith("blocks", R"([[0,0,0,"x"],[1,1,1,"y",5]])"),
         "cannot unpack array of length 5 into a tuple of length 4", {"blocks", std::size_t{1}}},
        {objectWith("blocks", "[[]]"), "cannot unpack array of length 0 into a tuple of length 4",
         {"blocks", std::size_t{0}}},
        {objectWith("blocks", "[[0,0,0,5]]"),
         "parsing Text failed, expected String, but encountered Number",
         {"blocks", std::size_t{0}, std::size_t{3}}},
        {objectWith("blocks", R"([[0,"1",0,"x"]])"),
         "parsing Integer failed, expected Number, but encountered String",
         {"blocks", std::size_t{0}, std::size_t{1}}},
        {objectWith("blocks", R"([[0,0,2.5,"x"]])"),
         "parsing Integer failed, unexpected floating number 2.5",
         {"blocks", std::size_t{0}, std::size_t{2}}},
    });
    // An empty list is valid even though block_count still says 2 in this text.
    const auto empty = kelmResponseFromJsonText(objectWith("blocks", "[]"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->blocks.empty());
}

// The whole text must parse before any field is looked at: {"ok":true} x fails as JSON, not for
// its missing "msg". Without a value tree there are no steps to report, so the location stays
// empty.
TEST(KelmResponseFromJson, TextThatIsNotJson) {
    for (const char* text : {"", "{", R"({"ok":true,})", "nul", "{\"ok\":true} x", "\xff"}) {
        const auto read = kelmResponseFromJsonText(text);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_TRUE(read.error().message.starts_with("not a JSON text: ")) << read.error().message;
        EXPECT_TRUE(read.error().location.empty());
    }
}

TEST(KelmResponseListFromJson, ElementsInOrderAndFailuresAtTheirPosition) {
    const auto none = kelmResponseListFromJsonText("[]");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    const std::vector<KelmResponse> list = {defaultKelmResponse(), baseResponse()};
    const auto read = kelmResponseListFromJsonText(kelmResponseListToJson(list));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, list);

    const std::string good = kelmResponseToJson(baseResponse());
    // One bad element refuses the whole list; the two good ones before it are not returned. Its
    // index counts from 0, hence 2.
    const auto third = kelmResponseListFromJsonText(
        "[" + good + "," + good + "," + objectWith("ok", std::nullopt) + "]");
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), (JsonReadError{R"(key "ok" not found)", {std::size_t{2}}}));

    const auto deep = kelmResponseListFromJsonText(
        "[" + objectWith("blocks", "[[0,0,0,1]]") + "]");
    ASSERT_FALSE(deep.has_value());
    // The list index is put before the steps inside the element, giving $[0].blocks[0][3].
    EXPECT_EQ(deep.error().location,
              (Location{std::size_t{0}, "blocks", std::size_t{0}, std::size_t{3}}));

    // A single object is not accepted as a list of one.
    const auto object = kelmResponseListFromJsonText(good);
    ASSERT_FALSE(object.has_value());
    EXPECT_EQ(object.error(),
              (JsonReadError{"parsing [] failed, expected Array, but encountered Object", {}}));
}

}  // namespace
}  // namespace kelm
