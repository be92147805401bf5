#include "kelm-api/Cli/Opts.hpp"

#include <limits>

#include "kelm-api/Cli/IntegerSyntax.hpp"
#include "lib/kelm/Lib/SizeText.hpp"

namespace kelm::server {
namespace {

cli::Reader<std::int64_t> integerReader() {
    return cli::parsingReader<std::int64_t>(parseIntegerSyntax);
}

cli::Reader<std::int64_t> blockSizeReader() {
    return parseBlockSize;
}

// The defaults are defaultConfig's but for two: the server listens on every address ("::")
// and serves the directory it is started in (".").
cli::Parser<KelmConfig> buildOptsParser() {
    const KelmConfig defaults = defaultConfig();
    using Text = cli::ValueOption<KelmConfig, std::string>;
    using Integer = cli::ValueOption<KelmConfig, std::int64_t>;
    using Switch = cli::SwitchOption<KelmConfig>;
    cli::Parser<KelmConfig> parser;
    parser
        .value(Text{{"host", 'h'}, "HOST", &KelmConfig::host, "::", cli::textReader(),
                    "http listen host", cli::showQuoted})
        .value(Integer{{"port", 'p'}, "PORT", &KelmConfig::port, defaults.port, integerReader(),
                       "http listen port", cli::showDecimal})
        .value(Text{{"redis-host"}, "REDIS_HOST", &KelmConfig::redisHost, defaults.redisHost, cli::textReader(),
                    "redis host", cli::showQuoted})
        .value(Integer{{"redis-port"}, "REDIS_PORT", &KelmConfig::redisPort, defaults.redisPort, integerReader(),
                       "redis port", cli::showDecimal})
        .value(Text{{"web-root", 'd'}, "DIR", &KelmConfig::webRoot, ".", cli::textReader(),
                    "web root directory", cli::showQuoted})
        .value(Integer{{"block-size"}, "SIZE", &KelmConfig::blockSizeInByte, defaults.blockSizeInByte, blockSizeReader(),
                       "download block size in bytes. use M suffix for MiB, e.g. 4M", cli::showDecimal})
        .value(Integer{{"worker", 'w'}, "INT", &KelmConfig::fileWorkerCount, defaults.fileWorkerCount, integerReader(),
                       "how many concurrent workers to calculator sha1sum for file", cli::showDecimal})
        .flag(Switch{{"verbose", 'v'}, &KelmConfig::verbose, "show more debug message"})
        .flag(Switch{{"version", 'V'}, &KelmConfig::showVersion, "show program version and exit"});
    return parser;
}

// Upper case as the full Unicode mapping gives it, for what can matter here: the ASCII letters,
// and U+FB00 (the "ff" ligature), which becomes "FF", two hexadecimal digits. No other
// character upper-cases to "M", a digit, "X" or "O", so the rest can stay as it is and still
// be refused by the integer syntax; and the last byte is "M" only when the last character is.
std::string upperCased(std::string_view text) {
    std::string upper;
    upper.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (text.substr(i, 3) == "\xEF\xAC\x80") {
            upper += "FF";
            i += 2;
        } else if (c >= 'a' && c <= 'z') {
            upper += static_cast<char>(c - 'a' + 'A');
        } else {
            upper += c;
        }
    }
    return upper;
}

}  // namespace

const cli::Parser<KelmConfig>& optsParser() {
    static const cli::Parser<KelmConfig> parser = buildOptsParser();
    return parser;
}

std::expected<std::int64_t, std::string> parseBlockSize(std::string_view text) {
    const std::string upper = upperCased(text);
    if (upper.empty() || upper.back() != 'M') {
        return std::unexpected("invalid --block-size, only MiB suffix is supported, example: 2M");
    }
    auto mebibytes = parseIntegerSyntax(std::string_view(upper).substr(0, upper.size() - 1));
    if (!mebibytes || *mebibytes <= 0 || *mebibytes > std::numeric_limits<std::int64_t>::max() / mebibyte) {
        return std::unexpected("block size must be positive integer, example: 2M, 4M, 8M");
    }
    return *mebibytes * mebibyte;
}

}  // namespace kelm::server
