// A Lua script run in Redis: sent as EVALSHA of its SHA-1, and as EVAL with its source when
// the server does not know it yet (a NOSCRIPT error: first use, a restarted or flushed
// server), which also loads it for the next EVALSHA; load() loads it beforehand. A script runs
// atomically in Redis, so it is the way to check and write in one step with no lock across
// clients. Immutable after construction: any thread may run one Script at once through any pool.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/redis/Pool.hpp"
#include "platform/redis/Reply.hpp"

namespace kelm::redis {

class Script {
public:
    explicit Script(std::string source);

    // The script's reply (error replies as replies). Throws RedisTransportError.
    Reply run(Pool& pool, std::span<const std::string_view> keys,
              std::span<const std::string_view> args) const;
    Reply run(Pool& pool, std::initializer_list<std::string_view> keys,
              std::initializer_list<std::string_view> args) const {
        return run(pool, std::span<const std::string_view>(keys.begin(), keys.size()),
                   std::span<const std::string_view>(args.begin(), args.size()));
    }

    // SCRIPT LOAD: makes the server know the script, so that EVALSHA finds it. The reply is the
    // script's SHA-1 as a bulk string, or the server's error reply. Throws RedisTransportError.
    Reply load(Pool& pool) const;

    const std::string& sha1() const { return sha1_; }

private:
    std::string source_;
    std::string sha1_;  // 40 lowercase hexadecimal digits, as EVALSHA takes it
};

}  // namespace kelm::redis
