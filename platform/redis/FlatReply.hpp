// A reply read straight into one flat buffer instead of a tree of hiredis reply objects: for
// commands that answer large arrays of strings (HGETALL of a file with 100,000 blocks, KEYS),
// where the tree would take four times the reply's own size. Scalars keep their kind and text;
// an array keeps its string elements; anything else (an array of other kinds, nested arrays)
// reads as ReplyKind::Other. With an ElementSink the array's elements are handed over one by
// one as they are read and not kept: memory then stays at the reader's buffer whatever the
// reply's size. A value; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/Reply.hpp"

struct redisReplyObjectFunctions;

namespace kelm::redis {

// Takes the string elements of a top-level array reply, in order, as the reader completes
// each one. Called on the thread that sends the command, during the round trip; what it
// throws is caught (hiredis's C code lies between), the rest of the reply is read and dropped,
// and the command then throws it.
class ElementSink {
public:
    // The element count the array announces, before its first element.
    virtual void begin(std::size_t count) = 0;
    // Element `position` (from 0); `bytes` are valid during the call only.
    virtual void element(std::size_t position, std::string_view bytes) = 0;

protected:
    ~ElementSink() = default;
};

class FlatReply {
public:
    FlatReply() = default;
    // A reply whose array elements go to `sink` instead of being kept: size() counts them and
    // at() has none. A reply that turns out not to be an array of strings (kind Other) may
    // have handed some elements over already; only the kind Array vouches for them.
    explicit FlatReply(ElementSink& sink) : sink_(&sink) {}

    ReplyKind kind() const { return kind_; }
    std::string_view str() const { return kind_ == ReplyKind::Array ? std::string_view() : data_; }
    long long integer() const { return integer_; }
    std::size_t size() const { return count_; }
    // Whether at() has the array's elements (no sink took them).
    bool keepsElements() const { return sink_ == nullptr; }
    std::string_view at(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(data_).substr(begin, ends_[i] - begin);
    }

    // The reader functions that build a FlatReply; the reader's privdata points at it.
    static redisReplyObjectFunctions* readerFunctions();
    // After the read: throws what the sink, or the buffer of the elements, threw during it.
    void rethrowReadFailure() const;

private:
    friend struct FlatReplyBuilder;
    ReplyKind kind_ = ReplyKind::Other;
    long long integer_ = 0;
    std::size_t count_ = 0;          // array elements read
    ElementSink* sink_ = nullptr;
    std::exception_ptr failure_;     // the first throw while reading; nothing kept after it
    std::string data_;               // a scalar's text, or the array's elements back to back
    std::vector<std::size_t> ends_;  // end offset of each array element in data_ (no sink)
};

// The printed form of the reply, as printReply gives it for the same reply; of an array whose
// elements went to a sink only their number is shown.
std::string printReply(const FlatReply& reply);

}  // namespace kelm::redis
