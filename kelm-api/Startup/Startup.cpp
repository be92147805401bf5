// The start-up sequence, from the command line to the running server.
#include "kelm-api/Startup/Startup.hpp"

#include <cstdio>
#include <variant>

#include <malloc.h>

#include "kelm-api/Cli/EnvOverrides.hpp"
#include "kelm-api/Cli/Main.hpp"
#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Worker/Worker.hpp"
#include "lib/kelm/CliVersion.hpp"
#include "lib/kelm/Lib/SizeText.hpp"
#include "lib/kelm/Utils/Utils.hpp"
#include "platform/io/Stderr.hpp"
#include "platform/log/Logger.hpp"

namespace kelm::server {
namespace {

// The program's name and version: printed by --version, logged when the server starts.
std::string versionText() { return "kelm-api " + std::string(cliVersion); }

// Both modes' final record: the effective configuration, the start-up record's channel,
// logger and registry, and the pool of the mode.
KelmRuntimeConfig finalRecord(const KelmRuntimeConfig& startup, const KelmConfig& effective,
                              std::shared_ptr<redis::Pool> pool, bool redisAvailable) {
    KelmRuntimeConfig runtime = startup;
    runtime.config = effective;
    runtime.redisConn = std::move(pool);
    runtime.redisAvailable = redisAvailable;
    return runtime;
}

// Who this server is in the records of large files, as it writes their lines.
std::string hostIdText(const KelmRuntimeConfig& runtime) {
    return "host id is " + runtime.hostId +
           (runtime.machineId.empty() ? ", no machine id" : ", machine id " + runtime.machineId);
}

// Buffers of 128 KiB and more (the answer of a file of many blocks, the digests read for it)
// get mappings of their own, unmapped when freed. By default glibc raises that threshold to
// the size of each such buffer freed, up to 32 MiB, and from then on serves them from the
// arenas of the connection threads, which keep the memory once the answers are gone.
void mapLargeBuffersApart() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

}  // namespace

void reportFailure(std::string_view text) {
    io::writeStderr(std::string("kelm-api: ").append(text).append("\n"));
}

int kelmApiMain(const std::vector<std::string>& arguments, const std::string& argv0) {
    // 1. The command line: help and usage errors end the process here.
    auto parsed = parseCommandLine(arguments, fileNameOfPath(argv0));
    if (auto* help = std::get_if<HelpScreen>(&parsed)) {
        std::string text = help->screen + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (auto* usage = std::get_if<UsageError>(&parsed)) {
        io::writeStderr(usage->screen + "\n");
        return 1;
    }
    const KelmConfig parsedConfig = std::get<KelmConfig>(parsed);

    // 2. --version, before anything else exists or is read.
    if (parsedConfig.showVersion) {
        std::fputs((versionText() + "\n").c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }

    // 3. The start-up record; an invalid logger variable ends the process.
    const env::Environment environment = env::fromProcess();
    KelmRuntimeConfig startup;
    try {
        startup = mkRuntimeConfig(parsedConfig, environment);
    } catch (const logging::LoggerSetupError& failure) {
        reportFailure(failure.what());
        return 1;
    }

    // 4. The environment overrides.
    auto effective = applyEnvOverrides(parsedConfig, environment);
    if (!effective) {
        logError(startup, "Error: " + effective.error());
        io::writeStderr("start kelm-api failed\n");
        return 1;
    }
    const KelmConfig& config = *effective;

    mapLargeBuffersApart();

    // 5, 6. The Redis check fixes the mode for the whole run; with Redis, the job scripts are
    // loaded and the workers start.
    KelmRuntimeConfig runtime;
    if (auto pool = connectRedisChecked(config)) {
        runtime = finalRecord(startup, config, *pool, true);
        loadJobScripts(runtime);
        startFileWorkers(runtime);
    } else {
        logError(startup, "Connect to redis at " + config.redisHost + ":" + tshow(config.redisPort) +
                              " failed: " + pool.error());
        logWarn(startup, "No redis, GET /kelm/ api disabled, acting as static file server");
        // /debug/count still asks the configured Redis, and only that one.
        runtime = finalRecord(startup, config, configuredRedisPool(config), false);
        logWarn(runtime, "No redis, not starting workers");
    }

    // 7. The announcement.
    logInfo(runtime, versionText());
    logInfo(runtime, hostIdText(runtime));
    logInfo(runtime, "webRoot is " + config.webRoot);
    logInfo(runtime, "will listen on " + config.host + ":" + tshow(config.port));

    // 8. The web application, the web root and the server.
    return runWebServer(runtime);
}

}  // namespace kelm::server
