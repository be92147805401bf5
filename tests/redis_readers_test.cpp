// Reading replies as command results: which kinds each reader accepts and what it makes of
// them; everything else is nullopt, above all error replies.
#include <hiredis/hiredis.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/redis/Readers.hpp"

namespace kelm::redis {
namespace {

// A reply tree built by hand, kept alive by the test.
struct Node {
    // Owns the bytes that reply.str points to once view() has run, so the node has to outlive each
    // ReplyView made from it.
    std::string text;
    redisReply reply{};

    // Sets the type and the text but leaves reply.str null. A short text such as "42" may be
    // stored inside the string object itself, so a pointer taken here could dangle once the node
    // is moved or copied to the caller.
    static Node of(int type, std::string text = {}) {
        Node node;
        node.text = std::move(text);
        node.reply.type = type;
        return node;
    }
    // Binds str and len to the text at the node's present address on each call, which keeps them
    // right after a move. For kinds without text, str becomes a pointer to an empty string with
    // length 0.
    ReplyView view() {
        reply.str = text.data();
        reply.len = text.size();
        return ReplyView(&reply);
    }
};

Node integerNode(long long value) {
    Node node = Node::of(REDIS_REPLY_INTEGER);
    node.reply.integer = value;
    return node;
}

// One text-bearing or nil reply and the number expected from it; nullopt means that the reader
// refuses the reply.
struct IntegerCase {
    int type;
    std::string text;
    std::optional<long long> expected;
};

TEST(ReadIntegerTest, IntegersAndTextsThatBeginWithOne) {
    // Digits at the start are enough, so "12abc" gives 12, but nothing may precede the sign or the
    // first digit: " 1" and "x1" are refused. The range ends are tested from both sides: LLONG_MIN
    // fits, while 9223372036854775808 is one above LLONG_MAX and gives nullopt instead of a
    // clamped value. An error reply is refused even when its text is a number.
    const std::vector<IntegerCase> cases{
        {REDIS_REPLY_STRING, "42", 42},
        {REDIS_REPLY_STRING, "-7", -7},
        {REDIS_REPLY_STRING, "+3", 3},
        {REDIS_REPLY_STATUS, "12abc", 12},
        {REDIS_REPLY_STRING, "007", 7},
        {REDIS_REPLY_STRING, "-9223372036854775808", LLONG_MIN},
        {REDIS_REPLY_STRING, "9223372036854775808", std::nullopt},
        {REDIS_REPLY_STRING, "", std::nullopt},
        {REDIS_REPLY_STRING, "-", std::nullopt},
        {REDIS_REPLY_STRING, " 1", std::nullopt},
        {REDIS_REPLY_STRING, "x1", std::nullopt},
        {REDIS_REPLY_ERROR, "1", std::nullopt},
        {REDIS_REPLY_NIL, "", std::nullopt},
    };
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE(c.text);
        Node node = Node::of(c.type, c.text);
        EXPECT_EQ(readInteger(node.view()), c.expected);
    }
    // An integer reply carries its number in reply.integer and has an empty text, so it doesn't
    // fit the table above.
    Node integer = integerNode(-12);
    EXPECT_EQ(readInteger(integer.view()), -12);
}

TEST(ReadTruthTest, OnlyTheIntegersOneAndZero) {
    Node one = integerNode(1), zero = integerNode(0), two = integerNode(2);
    Node nil = Node::of(REDIS_REPLY_NIL), error = Node::of(REDIS_REPLY_ERROR, "ERR");
    // readInteger() would take this text as 1; readTruth() refuses it, because it goes by the
    // reply's kind and not just by its content.
    Node bulk = Node::of(REDIS_REPLY_STRING, "1");
    EXPECT_EQ(readTruth(one.view()), true);
    EXPECT_EQ(readTruth(zero.view()), false);
    EXPECT_EQ(readTruth(nil.view()), std::nullopt);
    EXPECT_EQ(readTruth(two.view()), std::nullopt);
    EXPECT_EQ(readTruth(error.view()), std::nullopt);
    EXPECT_EQ(readTruth(bulk.view()), std::nullopt);
}

TEST(ReadOptionalBytesTest, BulkNilAndOthers) {
    // The explicit length 3 keeps the zero byte and the b; built from the bare literal, the string
    // would end after the a.
    Node bulk = Node::of(REDIS_REPLY_STRING, std::string("a\0b", 3));
    Node empty = Node::of(REDIS_REPLY_STRING, "");
    Node nil = Node::of(REDIS_REPLY_NIL);
    Node status = Node::of(REDIS_REPLY_STATUS, "OK");
    Node error = Node::of(REDIS_REPLY_ERROR, "ERR");

    // The result has two layers: the outer optional tells whether the kind of reply was
    // acceptable, the inner one whether there was a value. A nil therefore gives a set outer and
    // an unset inner optional, and an empty bulk gives both set with "".
    const auto read = readOptionalBytes(bulk.view());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, std::string_view("a\0b", 3));
    const auto readEmpty = readOptionalBytes(empty.view());
    ASSERT_TRUE(readEmpty && *readEmpty);
    EXPECT_EQ(**readEmpty, "");
    const auto readNil = readOptionalBytes(nil.view());
    ASSERT_TRUE(readNil);
    EXPECT_FALSE(*readNil);
    EXPECT_FALSE(readOptionalBytes(status.view()));
    EXPECT_FALSE(readOptionalBytes(error.view()));

    EXPECT_EQ(readStatus(status.view()), "OK");
    EXPECT_EQ(readStatus(bulk.view()), std::nullopt);
}

TEST(ReadListsTest, BytesListAndPairs) {
    Node a = Node::of(REDIS_REPLY_STRING, "f1"), b = Node::of(REDIS_REPLY_STRING, "v1");
    Node c = Node::of(REDIS_REPLY_STRING, "f2"), d = Node::of(REDIS_REPLY_STRING, "v2");
    Node number = integerNode(1);
    std::vector<redisReply*> four{&a.reply, &b.reply, &c.reply, &d.reply};
    std::vector<redisReply*> three{&a.reply, &b.reply, &c.reply};
    std::vector<redisReply*> mixed{&a.reply, &number.reply};
    // Called for its side effect: the arrays below point straight at the replies, whose str stays
    // null until view() binds it. The integer node needs no such call.
    for (Node* node : {&a, &b, &c, &d}) node->view();

    // Takes the vector by reference because the array reply borrows its storage; the vector must
    // stay alive and must not grow while the reply is in use.
    auto arrayOf = [](std::vector<redisReply*>& elements) {
        redisReply array{};
        array.type = REDIS_REPLY_ARRAY;
        array.element = elements.data();
        array.elements = elements.size();
        return array;
    };
    redisReply even = arrayOf(four), odd = arrayOf(three), other = arrayOf(mixed);
    // An array of no elements, with a null element pointer and a count of 0, which both the pair
    // reader and its caller must be able to handle.
    redisReply none{};
    none.type = REDIS_REPLY_ARRAY;

    const auto pairs = readPairs(ReplyView(&even));
    ASSERT_TRUE(pairs);
    ASSERT_EQ(pairs->size(), 2u);
    EXPECT_EQ((*pairs)[0].first, "f1");
    EXPECT_EQ((*pairs)[0].second, "v1");
    EXPECT_EQ((*pairs)[1].first, "f2");
    EXPECT_EQ((*pairs)[1].second, "v2");
    // Three elements leave "f2" without a partner, so the whole reply is refused instead of the
    // first pair being returned.
    EXPECT_FALSE(readPairs(ReplyView(&odd)));
    // The count of two is even here, so it is the integer among the elements that makes the reader
    // refuse.
    EXPECT_FALSE(readPairs(ReplyView(&other)));
    EXPECT_TRUE(readPairs(ReplyView(&none)) && readPairs(ReplyView(&none))->empty());
    EXPECT_FALSE(readPairs(a.view()));

    // The array that failed as pairs is a good list, since an odd count matters just for pairing.
    const auto list = readBytesList(ReplyView(&odd));
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<std::string_view>{"f1", "v1", "f2"}));
    EXPECT_FALSE(readBytesList(ReplyView(&other)));
}

}  // namespace
}  // namespace kelm::redis
