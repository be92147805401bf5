// Shared pieces of the worker tests: the logger's output captured as lines, and a runtime
// record for file workers against a real redis-server.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelm-api/Config/ContentRecord.hpp"
#include "kelm-api/Config/RuntimeConfig.hpp"
#include "kelm-api/Config/JobRegistry.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "kelm-api/DB/JobFence.hpp"
#include "lib/kelm/Lib/Digest.hpp"
#include "platform/redis/Pool.hpp"

namespace kelm::server {

// The logger's output as "<level letter> <message>" lines.
class CapturedLog {
public:
    using Lines = std::vector<std::string>;

    void append(std::string_view bytes) {
        Lines complete;
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mutex_);
            partial_ += bytes;
            std::size_t end = 0;
            while ((end = partial_.find('\n')) != std::string::npos) {
                complete.push_back(stripTime(partial_.substr(0, end)));
                partial_.erase(0, end + 1);
            }
            lines_.insert(lines_.end(), complete.begin(), complete.end());
            hook = hook_;
        }
        changed_.notify_all();
        if (hook) {
            for (const auto& line : complete) hook(line);
        }
    }

    Lines lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    // Called in the logging thread for every line, with the logger busy: it may use Redis and
    // the registry, never the same logger.
    void setHook(std::function<void(const std::string&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    bool waitUntil(const std::function<bool(const Lines&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(lines_); });
    }

    bool waitFor(const std::string& line,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return waitUntil(
            [&](const Lines& lines) {
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            },
            timeout);
    }

private:
    // "<time>  <letter>  <message>" -> "<letter> <message>"
    static std::string stripTime(const std::string& line) {
        const auto gap = line.find("  ");
        if (gap == std::string::npos || line.size() < gap + 5) return line;
        return line.substr(gap + 2, 1) + " " + line.substr(gap + 5);
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string partial_;
    Lines lines_;
    std::function<void(const std::string&)> hook_;
};

// A runtime record in Redis mode for `workers` file workers: a pool to the redis-server on
// `redisPort`, a job channel and registry of its own, and a Debug logger writing into `log`.
// A one-byte `logBuffer` hands every line to the log as it is logged.
inline KelmRuntimeConfig workerRuntime(int redisPort, std::int64_t workers,
                                       const std::shared_ptr<CapturedLog>& log,
                                       std::size_t logBuffer = logging::LoggerSettings{}.bufferSize) {
    KelmRuntimeConfig runtime;
    runtime.config.fileWorkerCount = workers;
    runtime.redisConn = std::make_shared<redis::Pool>(redis::Endpoint{"127.0.0.1", redisPort});
    runtime.redisAvailable = true;
    runtime.jobChan = std::make_shared<JobChannel>();
    logging::LoggerSettings settings;
    settings.level = logging::Level::Debug;
    settings.bufferSize = logBuffer;
    settings.readEnvironment = false;
    runtime.logger = std::make_shared<logging::Logger>(
        settings, env::Environment{}, [log](std::string_view bytes) { log->append(bytes); });
    runtime.jobs = std::make_shared<JobRegistry>();
    return runtime;
}

// The record line of a file that is not there (or is no regular file): a file under 100 MiB of
// made-up digest.
inline const std::string missingFileTag = "sha1 " + std::string(40, '7');

// The record line a request gives a job of the file under 100 MiB at `path` as it is now.
inline std::string smallFileTagOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return missingFileTag;
    return smallFileTag(fileSha1Hex(path));
}

// The record line of a large file's job on the host "test" (identity made up): its blocks are
// skipped once stored, and nothing checks its whole content.
inline const std::string largeFileTag = "id test 1 2 3 4 5";

// A job of `param` as the handler queues one: a new generation of the file in Redis (any job of
// the file queued before turns stale), noted in the registry, for the file as it is now (its
// identity; none when it does not exist) under the record line `tag`, by default the one of the
// file's whole content now. Not written to the channel.
inline QueuedJob queuedJob(const KelmRuntimeConfig& runtime, const FillBlockParam& param,
                           std::optional<std::string> tag = std::nullopt) {
    const std::string statusKey = fileStatusKeyOfJob(param);
    const auto generation = newJobGeneration(runtime, statusKey, LeaseRule::always);
    if (!generation || !*generation) throw std::runtime_error("no job generation for " + statusKey);
    runtime.jobs->enqueued(statusKey, **generation);
    struct stat status {};
    FileIdentity identity;
    if (::stat(param.filePath.c_str(), &status) == 0) identity = fileIdentityOf(status);
    return QueuedJob{param, **generation, identity, tag ? *tag : smallFileTagOf(param.filePath)};
}

}  // namespace kelm::server
