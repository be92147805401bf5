// Redis replies as hiredis hands them over, without copying: a Reply owns the reply tree,
// a ReplyView looks at one node of it. Error replies are values; transport failures are
// RedisTransportError exceptions (see Pool.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct redisReply;

namespace kelm::redis {

enum class ReplyKind { Status, Error, Integer, Bulk, Nil, Array, Other };

class ReplyView {
public:
    explicit ReplyView(const redisReply* reply) : reply_(reply) {}

    ReplyKind kind() const;
    // The text of a status, error or bulk reply (empty for other kinds).
    std::string_view str() const;
    long long integer() const;           // an integer reply's value (0 for other kinds)
    std::size_t size() const;            // an array reply's element count (0 for other kinds)
    ReplyView at(std::size_t i) const;   // an array element

private:
    const redisReply* reply_;
};

class Reply {
public:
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

// The printed form of an error reply with this text: Error "…", with the escapes that the
// log lines and error texts of the system show (\" \\ \a..\r \NUL..\US \DEL, decimal escapes
// for bytes above 127, \& between a decimal escape and a digit and between \SO and H).
std::string printErrorReply(std::string_view text);

// The printed form of any reply: printErrorReply for error replies; a readable form for
// the other kinds (they reach messages only when a command gets an unexpected kind).
std::string printReply(ReplyView reply);

}  // namespace kelm::redis
