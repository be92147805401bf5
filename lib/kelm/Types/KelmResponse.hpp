// The block-metadata answer of one file and its JSON form (the wire format between the
// server and the download client). Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelm {

// One entry of `blocks`: index, first byte, last byte (inclusive), digest or "pending".
struct BlockInfo {
    std::int64_t index = 0;
    std::int64_t firstByte = 0;
    std::int64_t lastByte = 0;
    std::string digest;

    friend bool operator==(const BlockInfo&, const BlockInfo&) = default;
};

struct KelmResponse {
    bool ok = false;
    std::string msg;
    std::string path;
    std::string filepath;    // a file-system path; invalid UTF-8 bytes are written as U+FFFD
    std::string block_size;  // a label such as "2MiB", always a JSON string
    std::int64_t file_size = 0;
    std::int64_t block_count = 0;
    std::vector<BlockInfo> blocks;

    friend bool operator==(const KelmResponse&, const KelmResponse&) = default;
};

// ok false, msg "error", empty texts, -1 sizes, no blocks.
KelmResponse defaultKelmResponse();

// The compact JSON text of a response: keys in ascending byte order, no whitespace.
// Written straight into one reserved string (answers can list 100,000 blocks).
std::string kelmResponseToJson(const KelmResponse& response);
std::string kelmResponseListToJson(const std::vector<KelmResponse>& responses);

// A step of a failure's location: an object key or an array position.
using JsonPathStep = std::variant<std::string, std::size_t>;

struct JsonReadError {
    std::string message;
    std::vector<JsonPathStep> location;

    friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

// Reads a response back from a JSON value, or the first failure with its location.
std::expected<KelmResponse, JsonReadError> kelmResponseFromJson(const nlohmann::json& value);
std::expected<std::vector<KelmResponse>, JsonReadError>
kelmResponseListFromJson(const nlohmann::json& value);

// Parses JSON text (keeping each number's text for the exponent rule) and reads a response.
std::expected<KelmResponse, JsonReadError> kelmResponseFromJsonText(std::string_view text);
std::expected<std::vector<KelmResponse>, JsonReadError>
kelmResponseListFromJsonText(std::string_view text);

}  // namespace kelm
