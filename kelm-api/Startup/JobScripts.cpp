// Loading the job scripts once at start-up, after the Redis check.
#include <exception>
#include <string>
#include <string_view>

#include "kelm-api/Config/Log.hpp"
#include "kelm-api/DB/JobFence.hpp"
#include "kelm-api/Startup/Startup.hpp"
#include "platform/redis/PrintReply.hpp"
#include "platform/redis/Script.hpp"

namespace kelm::server {
namespace {

constexpr std::string_view meaning = ": the job scripts cannot run, so no block digest can be kept";

}  // namespace

void loadJobScripts(const KelmRuntimeConfig& runtime) {
    for (const redis::Script* script : jobScripts()) {
        try {
            const redis::Reply reply = script->load(*runtime.redisConn);
            if (reply.kind() == redis::ReplyKind::Bulk && reply.str() == script->sha1()) continue;
            logError(runtime, "redis SCRIPT LOAD refused: " + redis::printReply(reply.view()) +
                                  std::string(meaning));
        } catch (const std::exception& failure) {
            logError(runtime, "redis SCRIPT LOAD failed: " + std::string(failure.what()) +
                                  std::string(meaning));
        }
        return;  // one line: the other scripts would meet the same refusal
    }
}

}  // namespace kelm::server
