/*
 * Supplies the default settings and renders a configuration as one line of text. kelmConfigToText
 * appends the fields in declaration order, sending strings through appendQuoted, numbers through
 * appendDecimal and switches through boolText. Unlike the defaulted comparison, it does not pick
 * up a new field by itself.
 */
#include "kelm-api/Config/KelmConfig.hpp"

#include <string_view>

#include "lib/kelm/Lib/SizeText.hpp"
#include "platform/text/Digits.hpp"

namespace kelm::server {
namespace {

void appendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        // Unsigned, because a UTF-8 byte of 0x80 or above could otherwise be negative, pass the
        // test below 0x20 and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Byte 0x1B, for example, comes out as the four characters \x1b.
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\x";
                    text::appendHexByte(out, byte);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::string_view boolText(bool value) { return value ? "True" : "False"; }

}  // namespace

// The block size is in bytes, so 2 MiB is stored as 2097152.
KelmConfig defaultConfig() {
    return KelmConfig{
        .host = "0.0.0.0",
        .port = 8082,
        .redisHost = "127.0.0.1",
        .redisPort = 6379,
        .webRoot = "/nonexistent",
        .blockSizeInByte = 2 * mebibyte,
        .fileWorkerCount = 2,
        .verbose = false,
        .showVersion = false,
    };
}

std::string kelmConfigToText(const KelmConfig& config) {
    std::string out = "KelmConfig {host = ";
    appendQuoted(out, config.host);
    out += ", port = ";
    text::appendDecimal(out, config.port);
    out += ", redisHost = ";
    appendQuoted(out, config.redisHost);
    out += ", redisPort = ";
    text::appendDecimal(out, config.redisPort);
    out += ", webRoot = ";
    appendQuoted(out, config.webRoot);
    out += ", blockSizeInByte = ";
    text::appendDecimal(out, config.blockSizeInByte);
    out += ", fileWorkerCount = ";
    text::appendDecimal(out, config.fileWorkerCount);
    out += ", verbose = ";
    out += boolText(config.verbose);
    out += ", showVersion = ";
    out += boolText(config.showVersion);
    out += "}";
    return out;
}

}  // namespace kelm::server
