// Loading the job scripts once at start-up, after the Redis check.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "kelm-api/Config/Log.hpp"
#include "kelm-api/DB/JobFence.hpp"
#include "kelm-api/Startup/Startup.hpp"
#include "platform/redis/PrintReply.hpp"
#include "platform/redis/Script.hpp"

namespace kelm::server {
namespace {

constexpr std::string_view sentWithEval =
    ": each job script is sent whole with EVAL at its first use instead";
constexpr std::string_view cannotRun =
    ": the job scripts cannot run, so no block digest can be kept";

// A script that Redis does not know takes this road at its use (redis::Script::run): EVALSHA,
// answered NOSCRIPT, then the script whole with EVAL, which makes it known to the next EVALSHA.
// Tried with a script of no effect, EVAL first: the first of the two that Redis refuses, with
// its reply, or nothing when both run. Throws RedisTransportError.
std::optional<std::string> scriptRoadRefusal(redis::Pool& pool) {
    static const redis::Script probe("return 1");
    const redis::Reply eval = pool.command({"EVAL", "return 1", "0"});
    if (eval.kind() == redis::ReplyKind::Error) {
        return "EVAL refused: " + redis::printReply(eval.view());
    }
    const redis::Reply evalsha = pool.command({"EVALSHA", probe.sha1(), "0"});
    if (evalsha.kind() == redis::ReplyKind::Error) {
        return "EVALSHA refused: " + redis::printReply(evalsha.view());
    }
    return std::nullopt;
}

// The line of a refused SCRIPT LOAD: what the job scripts will meet instead.
void logRefusedLoad(const KelmRuntimeConfig& runtime, const std::string& refused) {
    try {
        if (auto refusal = scriptRoadRefusal(*runtime.redisConn)) {
            logError(runtime, refused + "; " + *refusal + std::string(cannotRun));
        } else {
            logWarn(runtime, refused + std::string(sentWithEval));
        }
    } catch (const std::exception& failure) {
        logError(runtime, refused + "; EVAL failed: " + failure.what() + std::string(sentWithEval));
    }
}

}  // namespace

void loadJobScripts(const KelmRuntimeConfig& runtime) {
    for (const redis::Script* script : jobScripts()) {
        try {
            const redis::Reply reply = script->load(*runtime.redisConn);
            if (reply.kind() == redis::ReplyKind::Bulk && reply.str() == script->sha1()) continue;
            logRefusedLoad(runtime, "redis SCRIPT LOAD refused: " + redis::printReply(reply.view()));
        } catch (const std::exception& failure) {
            logError(runtime, "redis SCRIPT LOAD failed: " + std::string(failure.what()) +
                                  std::string(sentWithEval));
        }
        return;  // one line: the other scripts would meet the same refusal
    }
}

}  // namespace kelm::server
