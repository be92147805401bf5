// The command line of kelm-api over arbitrary words (the input split at NUL bytes). Whatever
// the words, parsing ends in a configuration, a help screen or a usage error; a usage error
// has a message; and a configuration, written back as long options, parses to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/Check.hpp"
#include "kelm-api/Cli/Main.hpp"

namespace {

using kelm::server::KelmConfig;

std::vector<std::string> wordsOf(std::string_view input) {
    std::vector<std::string> words;
    if (input.empty()) return words;
    for (;;) {
        const std::size_t nul = input.find('\0');
        words.emplace_back(input.substr(0, nul));
        if (nul == std::string_view::npos) return words;
        input.remove_prefix(nul + 1);
    }
}

// A command line that sets every field of the configuration, in the "--name=value" form
// (so a value that begins with "-" is still a value).
std::vector<std::string> commandLineOf(const KelmConfig& config) {
    constexpr std::int64_t mebibyte = 1024 * 1024;
    std::vector<std::string> words = {
        "--host=" + config.host,
        "--port=" + std::to_string(config.port),
        "--redis-host=" + config.redisHost,
        "--redis-port=" + std::to_string(config.redisPort),
        "--web-root=" + config.webRoot,
        "--block-size=" + std::to_string(config.blockSizeInByte / mebibyte) + "M",
        "--worker=" + std::to_string(config.fileWorkerCount),
    };
    if (config.verbose) words.emplace_back("--verbose");
    if (config.showVersion) words.emplace_back("--version");
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto outcome = kelm::server::parseCommandLine(wordsOf(input), "kelm-api");
    if (const auto* error = std::get_if<kelm::server::UsageError>(&outcome)) {
        KELM_FUZZ_CHECK(!error->screen.empty());
    } else if (const auto* help = std::get_if<kelm::server::HelpScreen>(&outcome)) {
        KELM_FUZZ_CHECK(help->screen.starts_with("kelm-api - kelm server"));
    } else {
        const auto& config = std::get<KelmConfig>(outcome);
        // The reader of --block-size only gives whole MiB, so the block size is one too.
        KELM_FUZZ_CHECK(config.blockSizeInByte > 0 && config.blockSizeInByte % (1024 * 1024) == 0);
        const auto again = kelm::server::parseCommandLine(commandLineOf(config), "kelm-api");
        const auto* reparsed = std::get_if<KelmConfig>(&again);
        KELM_FUZZ_CHECK(reparsed != nullptr && *reparsed == config);
    }
    return 0;
}
