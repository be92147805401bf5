#include "kelm-api/Config/KelmConfig.hpp"

#include <string_view>

namespace kelm::server {
namespace {

void appendQuoted(std::string& out, std::string_view text) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\x";
                    out.push_back(hexDigits[byte >> 4]);
                    out.push_back(hexDigits[byte & 0x0F]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::string_view boolText(bool value) { return value ? "True" : "False"; }

}  // namespace

KelmConfig defaultConfig() {
    return KelmConfig{
        .host = "0.0.0.0",
        .port = 8082,
        .redisHost = "127.0.0.1",
        .redisPort = 6379,
        .webRoot = "/nonexistent",
        .blockSizeInByte = 2097152,
        .fileWorkerCount = 2,
        .verbose = false,
        .showVersion = false,
    };
}

std::string kelmConfigToText(const KelmConfig& config) {
    std::string out = "KelmConfig {host = ";
    appendQuoted(out, config.host);
    out += ", port = " + std::to_string(config.port);
    out += ", redisHost = ";
    appendQuoted(out, config.redisHost);
    out += ", redisPort = " + std::to_string(config.redisPort);
    out += ", webRoot = ";
    appendQuoted(out, config.webRoot);
    out += ", blockSizeInByte = " + std::to_string(config.blockSizeInByte);
    out += ", fileWorkerCount = " + std::to_string(config.fileWorkerCount);
    out += ", verbose = ";
    out += boolText(config.verbose);
    out += ", showVersion = ";
    out += boolText(config.showVersion);
    out += "}";
    return out;
}

}  // namespace kelm::server
