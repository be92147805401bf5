// The printed form of replies: the escapes of error texts byte by byte, and the forms of the
// other kinds.
#include <hiredis/hiredis.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/redis/PrintReply.hpp"
#include "platform/redis/Reply.hpp"

namespace kelm::redis {
namespace {

using namespace std::string_literals;

// Holds the raw bytes of an error text next to their escaped form; the test adds the word Error
// and the quotes.
struct EscapeCase {
    std::string text;
    std::string printed;  // between the quotes
};

TEST(PrintErrorReplyTest, EscapesEveryByteAsSpecified) {
    // Bytes from 128 up print as a decimal escape: 0xc8 is 200. If a digit follows, \& separates
    // them, as \200 and 1 would otherwise read as \2001; a letter needs no separator. The same
    // mark stands between \SO and H, which would otherwise read as \SOH. Inputs such as "\xc8" "a"
    // are split into two literals because a C++ hex escape swallows each hex digit that follows
    // it.
    const std::vector<EscapeCase> cases{
        {"ERR plain text", "ERR plain text"},
        {"", ""},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\dir\\", "C:\\\\dir\\\\"},
        {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
        {"\x7f", "\\DEL"},
        {"\x80", "\\128"},
        {"\xc8", "\\200"},
        {"\xff", "\\255"},
        {"\xc3\xa9", "\\195\\169"},
        {"\xc8" "1", "\\200\\&1"},
        {"\xff" "0x", "\\255\\&0x"},
        {"\xc8" "a", "\\200a"},
        {"\x0e" "H", "\\SO\\&H"},
        {"\x0e" "h", "\\SOh"},
        {"\x0e", "\\SO"},
        {"\x01" "1", "\\SOH1"},  // a control name is not a decimal escape
        {"\x7f" "1", "\\DEL1"},
        {"\x1f\x7e\x20", "\\US~ "},
    };
    for (const EscapeCase& c : cases) {
        // PrintToString escapes the bytes, so that a failing case with control or high bytes stays
        // readable in the test log.
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(printErrorReply(c.text), "Error \"" + c.printed + "\"");
    }
}

TEST(PrintErrorReplyTest, NamesEveryControlCode) {
    // The position in the list is the byte value, so the order matters: index 7 is "a" for the
    // bell and index 14 is "SO".
    const std::vector<std::string> names{
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",  "n",
        "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
        "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    for (std::size_t code = 0; code < names.size(); ++code) {
        SCOPED_TRACE(code);
        // Building the string from a count and a char also works for code 0, where a C string
        // would come out empty. The x that follows is neither a digit nor an H, so no separator is
        // expected.
        EXPECT_EQ(printErrorReply(std::string(1, static_cast<char>(code)) + "x"),
                  "Error \"\\" + names[code] + "x\"");
    }
}

TEST(PrintErrorReplyTest, PrintableAsciiStaysExceptQuoteAndBackslash) {
    for (int code = 32; code <= 126; ++code) {
        const std::string text(1, static_cast<char>(code));
        // Of the 95 codes from 32 to 126 just 34 and 92, the quote and the backslash, gain a
        // backslash; the others come out as they went in.
        const std::string expected = code == '"' ? "\\\"" : code == '\\' ? "\\\\" : text;
        EXPECT_EQ(printErrorReply(text), "Error \"" + expected + "\"") << code;
    }
}

// Value initialisation leaves the pointers null and the counts 0, so a test sets just the fields
// that its kind of reply uses.
redisReply node(int type) {
    redisReply reply{};
    reply.type = type;
    return reply;
}

// The reply borrows the buffer of `text`, hence the non-const reference, which also keeps
// temporaries out; the string must outlive the reply and stay unchanged.
redisReply textNode(int type, std::string& text) {
    redisReply reply = node(type);
    reply.str = text.data();
    reply.len = text.size();
    return reply;
}

TEST(PrintReplyTest, ShowsEachKind) {
    // The s suffix keeps all three bytes of the bulk text; without it the string would stop at the
    // zero byte.
    std::string ok = "OK", err = "WRONGTYPE \"x\"", bulk = "a\0b"s;
    redisReply status = textNode(REDIS_REPLY_STATUS, ok);
    redisReply error = textNode(REDIS_REPLY_ERROR, err);
    redisReply value = textNode(REDIS_REPLY_STRING, bulk);
    redisReply integer = node(REDIS_REPLY_INTEGER);
    integer.integer = -5;
    redisReply nil = node(REDIS_REPLY_NIL);
    // A type number that none of the other replies here has, to reach the fallback form.
    redisReply other = node(7);
    std::vector<redisReply*> elements{&integer, &value, &nil};
    redisReply array = node(REDIS_REPLY_ARRAY);
    array.element = elements.data();
    array.elements = elements.size();
    // Has a null element pointer and count 0, so printing must not touch the elements.
    redisReply empty = node(REDIS_REPLY_ARRAY);

    EXPECT_EQ(printReply(ReplyView(&status)), "Status \"OK\"");
    EXPECT_EQ(printReply(ReplyView(&error)), "Error \"WRONGTYPE \\\"x\\\"\"");
    EXPECT_EQ(printReply(ReplyView(&value)), "Bulk \"a\\NULb\"");
    EXPECT_EQ(printReply(ReplyView(&integer)), "Integer -5");
    EXPECT_EQ(printReply(ReplyView(&nil)), "Nil");
    EXPECT_EQ(printReply(ReplyView(&other)), "Other");
    EXPECT_EQ(printReply(ReplyView(&array)), "Array [Integer -5, Bulk \"a\\NULb\", Nil]");
    EXPECT_EQ(printReply(ReplyView(&empty)), "Array []");
}

TEST(PrintReplyTest, ALongArrayIsCut) {
    redisReply integer = node(REDIS_REPLY_INTEGER);
    integer.integer = 1;
    // All 250 entries point to the same integer reply, which is enough because printing just reads
    // it.
    std::vector<redisReply*> elements(250, &integer);
    redisReply array = node(REDIS_REPLY_ARRAY);
    array.element = elements.data();
    array.elements = elements.size();
    std::string expected = "Array [Integer 1";
    // Starts at 1 because the first element is already in the text without a comma. That makes 100
    // printed elements, and 250 - 100 gives the 150 in the closing note.
    for (int i = 1; i < 100; ++i) expected += ", Integer 1";
    expected += ", ... 150 more]";
    EXPECT_EQ(printReply(ReplyView(&array)), expected);
}

}  // namespace
}  // namespace kelm::redis
