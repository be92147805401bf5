// GET "/debug/count": INCR of the Redis counter "count", whatever redisAvailable says.
#include <charconv>
#include <utility>

#include "kelm-api/App/App.hpp"
#include "kelm-api/App/Diagnostics.hpp"
#include "lib/kelm/Types/JsonText.hpp"
#include "platform/redis/Pool.hpp"

namespace kelm::server {

std::optional<std::int64_t> counterOfReply(redis::ReplyView reply) {
    switch (reply.kind()) {
        case redis::ReplyKind::Integer:
            return static_cast<std::int64_t>(reply.integer());
        case redis::ReplyKind::Status:
        case redis::ReplyKind::Bulk: {
            std::string_view text = reply.str();
            // from_chars takes a "-" but no "+".
            if (text.starts_with('+')) {
                text.remove_prefix(1);
                if (text.starts_with('-')) return std::nullopt;
            }
            std::int64_t value = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc()) return std::nullopt;
            return value;
        }
        default:
            return std::nullopt;
    }
}

router::Action debugCountHandler(std::shared_ptr<redis::Pool> pool) {
    return [pool = std::move(pool)](router::RequestContext& context) {
        // A transport failure escapes: the router answers 500.
        redis::Reply reply = pool->command({"INCR", "count"});
        const std::int64_t count = counterOfReply(reply.view()).value_or(0);
        router::jsonAnswer(context.response,
                           JsonObject().add("count", count).add("ok", true).text());
    };
}

}  // namespace kelm::server
