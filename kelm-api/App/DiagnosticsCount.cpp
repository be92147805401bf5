// GET "/debug/count": INCR of the Redis counter "count", whatever redisAvailable says.
#include <utility>

#include "kelm-api/App/App.hpp"
#include "lib/kelm/Types/JsonText.hpp"
#include "platform/redis/Pool.hpp"
#include "platform/redis/Readers.hpp"

namespace kelm::server {

router::Action debugCountHandler(std::shared_ptr<redis::Pool> pool) {
    return [pool = std::move(pool)](router::RequestContext& context) {
        // A transport failure escapes: the router answers 500.
        redis::Reply reply = pool->command({"INCR", "count"});
        // An error reply (the key holds no integer, or the increment would overflow) counts 0.
        const std::int64_t count = redis::readInteger(reply.view()).value_or(0);
        router::jsonAnswer(context.response,
                           JsonObject().add("count", count).add("ok", true).text());
    };
}

}  // namespace kelm::server
