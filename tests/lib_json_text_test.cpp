// The JSON writer's string escaping and its key-ordered objects.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "lib/kelm/CliVersion.hpp"
#include "lib/kelm/Types/JsonText.hpp"

namespace kelm {
namespace {

// Compares the output of the string writer, the integer writer and the chained JsonObject builder
// byte for byte. JsonObject applies the string escaping to its values and puts out its members
// sorted by key, whatever order add was called in. The append functions add to the buffer they are
// given, so this helper starts each case with an empty one.
std::string jsonString(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

TEST(AppendJsonString, EscapesOnlyWhatJsonRequires) {
    const struct {
        // A std::string rather than a pointer, so that the case holding a single NUL byte keeps
        // its length of 1.
        std::string text;
        const char* json;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\n\r\t", R"("\n\r\t")"},
        {"\x1b", R"("\u001b")"},
        {"\x08", R"("\u0008")"},  // never \b
        {"\x0c", R"("\u000c")"},  // never \f
        {std::string("\0", 1), R"("\u0000")"},
        {"\x1f\x01", R"("\u001f\u0001")"},
        {"/srv/www", R"("/srv/www")"},
        {"\x7f", "\"\x7f\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"x\"\\\n\x1b/\xc3\xa9y", "\"x\\\"\\\\\\n\\u001b/\xc3\xa9y\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.text), c.json) << c.json;
}

TEST(AppendJsonString, InvalidUtf8BytesBecomeReplacementCharacters) {
    // U+FFFD in UTF-8. These cases write one per rejected byte: the two overlong bytes give two,
    // the three surrogate bytes give three. After a lone 0xe9 the quote and newline are not
    // swallowed but escaped as usual.
    const std::string fffd = "\xef\xbf\xbd";
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"a\xff" "b", "\"a" + fffd + "b\""},
        {"\xc3", "\"" + fffd + "\""},                       // cut short
        {"\xc0\xaf", "\"" + fffd + fffd + "\""},            // overlong "/"
        {"\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""}, // a surrogate
        {"\xe9\"\n", "\"" + fffd + "\\\"\\n\""},            // escapes still apply
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.text), c.json);
}

// Plain text is tested eight bytes at a time: a byte that needs care is found wherever it
// falls relative to those words.
TEST(AppendJsonString, SpecialBytesAtEveryPositionOfLongText) {
    const struct {
        std::string byte;
        std::string written;
    } specials[] = {
        {"\"", "\\\""},     {"\\", "\\\\"},     {"\n", "\\n"},
        {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {"\xc3\xa9", "\xc3\xa9"},
        {"\xff", "\xef\xbf\xbd"}, {"\x7f", "\x7f"}, {" ", " "},
    };
    for (const auto& special : specials) {
        // Every text has 20 filler bytes around the special one, so it lands at each offset of the
        // first two words and in the shorter tail. At position 7 the two bytes of 0xc3 0xa9 fall
        // on both sides of a word boundary.
        for (std::size_t at = 0; at <= 20; ++at) {
            const std::string text = std::string(at, 'a') + special.byte + std::string(20 - at, 'b');
            const std::string expected =
                "\"" + std::string(at, 'a') + special.written + std::string(20 - at, 'b') + "\"";
            EXPECT_EQ(jsonString(text), expected) << "at " << at;
        }
    }
}

TEST(AppendJsonInteger, PlainDecimal) {
    std::string out;
    appendJsonInteger(out, 0);
    out += ' ';
    appendJsonInteger(out, -1);
    out += ' ';
    appendJsonInteger(out, std::numeric_limits<std::int64_t>::max());
    out += ' ';
    appendJsonInteger(out, std::numeric_limits<std::int64_t>::min());
    out += ' ';
    // This value needs unsigned handling: taken as a signed 64-bit number it would print as -1.
    appendJsonInteger(out, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(out, "0 -1 9223372036854775807 -9223372036854775808 18446744073709551615");
}

TEST(JsonObject, MembersComeOutInKeyOrder) {
    EXPECT_EQ(JsonObject().text(), "{}");
    EXPECT_EQ(JsonObject().add("ok", true).add("app", "kelm api").add("version", cliVersion).text(),
              R"({"app":"kelm api","ok":true,"version":"1.7.0.0"})");
    EXPECT_EQ(JsonObject().add("path", "a/b").add("ok", false).add("msg", "m").add("filepath",
                                                                                   "./a/b").text(),
              R"({"filepath":"./a/b","msg":"m","ok":false,"path":"a/b"})");
    EXPECT_EQ(JsonObject().add("ok", true).add("count", 3).text(), R"({"count":3,"ok":true})");
    EXPECT_EQ(JsonObject().add("sha1sum", std::string("da39")).add("ok", true).text(),
              R"({"ok":true,"sha1sum":"da39"})");
    // Upper case sorts before lower case, a prefix before its extensions.
    EXPECT_EQ(JsonObject()
                  .add("path", "p")
                  .add("fullPath", "/test-kelm/p")
                  .add("filepath", "./p")
                  .add("ok", true)
                  .text(),
              R"({"filepath":"./p","fullPath":"/test-kelm/p","ok":true,"path":"p"})");
    // Keys compare as unsigned bytes: 0xc3 sorts after "b" (0x62), whereas as a signed char it
    // would be negative and come first.
    EXPECT_EQ(JsonObject().add("ab", 1).add("a", 2).add("\xc3\xa9", 3).add("b", 4).text(),
              "{\"a\":2,\"ab\":1,\"b\":4,\"\xc3\xa9\":3}");
}

TEST(JsonObject, ValuesAreEscapedAndKindsKept) {
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    // The empty literal must stay a string. A const char* converts to bool more readily than to a
    // string class, so add needs an overload that takes literals before the bool one can.
    EXPECT_EQ(JsonObject()
                  .add("msg", "Error \"WRONGTYPE\"\n")
                  .add("n", std::int64_t{-7})
                  .add("u", big)
                  .add("e", "")
                  .text(),
              R"({"e":"","msg":"Error \"WRONGTYPE\"\n","n":-7,"u":18446744073709551615})");
}

TEST(JsonObject, AddingAKeyAgainReplacesItsValue) {
    // The second "ok" takes over the first one's value, so the output has two members and no
    // repeated key.
    EXPECT_EQ(JsonObject().add("ok", false).add("count", 1).add("ok", true).text(),
              R"({"count":1,"ok":true})");
}

}  // namespace
}  // namespace kelm
