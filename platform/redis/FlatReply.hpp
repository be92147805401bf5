// A reply read straight into one flat buffer instead of a tree of hiredis reply objects: for
// commands that answer large arrays of strings (HGETALL of a file with 100,000 blocks, KEYS),
// where the tree would take four times the reply's own size. Scalars keep their kind and text;
// an array keeps its string elements; anything else (an array of other kinds, nested arrays)
// reads as ReplyKind::Other. A value; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/Reply.hpp"

struct redisReplyObjectFunctions;

namespace kelm::redis {

class FlatReply {
public:
    ReplyKind kind() const { return kind_; }
    std::string_view str() const { return kind_ == ReplyKind::Array ? std::string_view() : data_; }
    long long integer() const { return integer_; }
    std::size_t size() const { return ends_.size(); }
    std::string_view at(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(data_).substr(begin, ends_[i] - begin);
    }

    // The reader functions that build a FlatReply; the reader's privdata points at it.
    static redisReplyObjectFunctions* readerFunctions();

private:
    friend struct FlatReplyBuilder;
    ReplyKind kind_ = ReplyKind::Other;
    long long integer_ = 0;
    std::string data_;             // a scalar's text, or the array's elements back to back
    std::vector<std::size_t> ends_;  // end offset of each array element in data_
};

// The printed form of a scalar reply, as printReply gives it for the same reply; an array is
// only counted ("Array of 3 strings").
std::string printReply(const FlatReply& reply);

}  // namespace kelm::redis
