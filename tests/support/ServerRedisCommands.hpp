// Test support: every Redis command that kelm-api sends, as Redis's ACL names them, and the
// redis-server arguments of a default user allowed exactly a given list (the server connects
// without AUTH, so it is always Redis's default user). The README's "Redis permissions" section
// lists the same commands: a command that the server or one of the job scripts
// (kelm-api/DB/JobFence.cpp, jobScripts()) starts to send goes into both.
#pragma once

#include <string>
#include <vector>

namespace kelm::test {

inline const std::vector<std::string>& serverRedisCommands() {
    static const std::vector<std::string> commands = {
        // start-up: the Redis check and the loading of the job scripts
        "ping", "script|load",
        // the metadata route and the DB operations (hget: a large file's content record)
        "get", "set", "setnx", "exists", "hgetall", "scan", "del",
        // the workers
        "hget",
        // the job scripts, run by the route and the workers, and what the scripts call
        // (besides get, set, exists, del and hget): the fenced writes go through them as well
        "evalsha", "eval", "time", "incr", "hset", "type",
        // /debug/count: incr, listed above
    };
    return commands;
}

// The commands that run or load a script.
inline const std::vector<std::string>& scriptingCommands() {
    static const std::vector<std::string> commands = {"evalsha", "eval", "script|load"};
    return commands;
}

// redis-server arguments: the default user on, no password, every key, and only `allowed`.
inline std::vector<std::string> defaultUserAllowing(const std::vector<std::string>& allowed) {
    std::vector<std::string> args = {"--user", "default", "reset", "on", "nopass", "~*", "&*",
                                     "-@all"};
    for (const std::string& command : allowed) args.push_back("+" + command);
    return args;
}

}  // namespace kelm::test
