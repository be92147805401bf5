// Redis replies as hiredis hands them over, without copying: a Reply owns one reply tree,
// a ReplyView looks at one node of it and is valid while its Reply lives. Error replies are
// values of kind Error; transport failures are RedisTransportError exceptions
// (TransportError.hpp); the printed forms of replies are in PrintReply.hpp.
// Both types are read-only after construction: any thread may read a Reply it holds, and
// several threads may read the same one at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

struct redisReply;

namespace kelm::redis {

// Bulk is a bulk string (hiredis's REDIS_REPLY_STRING); Other covers the kinds that only a
// newer protocol sends (doubles, maps, sets, ...), which this client never asks for.
enum class ReplyKind { Status, Error, Integer, Bulk, Nil, Array, Other };

class ReplyView {
public:
    explicit ReplyView(const redisReply* reply) : reply_(reply) {}

    ReplyKind kind() const;
    // The text of a status, error or bulk reply (empty for other kinds); binary-safe.
    std::string_view str() const;
    long long integer() const;           // an integer reply's value (0 for other kinds)
    std::size_t size() const;            // an array reply's element count (0 for other kinds)
    ReplyView at(std::size_t i) const;   // an array element; throws std::out_of_range

private:
    const redisReply* reply_;
};

class Reply {
public:
    // Takes ownership of a reply tree from hiredis (not null).
    explicit Reply(redisReply* owned);
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept = default;

    ReplyView view() const { return ReplyView(owner_.get()); }
    ReplyKind kind() const { return view().kind(); }
    std::string_view str() const { return view().str(); }
    long long integer() const { return view().integer(); }
    std::size_t size() const { return view().size(); }
    ReplyView at(std::size_t i) const { return view().at(i); }

private:
    struct Free {
        void operator()(redisReply* reply) const;
    };
    std::unique_ptr<redisReply, Free> owner_;
};

}  // namespace kelm::redis
