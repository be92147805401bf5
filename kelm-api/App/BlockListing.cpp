// The block digests stored so far and the metadata answer built from them.
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>

#include "kelm-api/App/Metadata.hpp"
#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "platform/redis/Pool.hpp"
#include "platform/text/Utf8.hpp"

namespace kelm::server {

std::int64_t blockCountOf(std::int64_t fileSize, std::int64_t blockSize) {
    const std::int64_t numerator = fileSize - 1;
    std::int64_t quotient = numerator / blockSize;
    if ((numerator % blockSize != 0) && ((numerator < 0) != (blockSize < 0))) --quotient;
    return quotient + 1;
}

std::vector<BlockInfo> blocksWithDigests(const std::vector<BlockRange>& blocks,
                                         const DigestPairs& pairs) {
    std::unordered_map<std::string_view, std::string_view> table;
    table.reserve(pairs.size());
    for (const auto& [field, value] : pairs) table.insert_or_assign(field, value);

    std::vector<BlockInfo> infos;
    infos.reserve(blocks.size());
    char field[24];
    for (const BlockRange& block : blocks) {
        const char* end = std::to_chars(field, field + sizeof field, block.index).ptr;
        auto found = table.find(std::string_view(field, static_cast<std::size_t>(end - field)));
        // Workers store hexadecimal digits; anything that is not text is no digest to hand on.
        if (found != table.end() && text::isValidUtf8(found->second)) {
            infos.push_back(BlockInfo{block.index, block.firstByte, block.lastByte,
                                      std::string(found->second)});
        } else {
            infos.push_back(BlockInfo{block.index, block.firstByte, block.lastByte, "pending"});
        }
    }
    return infos;
}

std::vector<BlockInfo> allPendingBlocks(const std::vector<BlockRange>& blocks) {
    return blocksWithDigests(blocks, {});
}

namespace {

// The field/value pairs of an HGETALL reply, viewed in place; nothing for any other reply.
std::optional<DigestPairs> digestPairs(const redis::Reply& reply) {
    if (reply.kind() != redis::ReplyKind::Array || reply.size() % 2 != 0) return std::nullopt;
    DigestPairs pairs;
    pairs.reserve(reply.size() / 2);
    for (std::size_t i = 0; i < reply.size(); i += 2) {
        redis::ReplyView field = reply.at(i);
        redis::ReplyView value = reply.at(i + 1);
        if (field.kind() != redis::ReplyKind::Bulk || value.kind() != redis::ReplyKind::Bulk) {
            return std::nullopt;
        }
        pairs.emplace_back(field.str(), value.str());
    }
    return pairs;
}

}  // namespace

std::string fillSha1sum(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                        const RouteValues& values, const std::vector<BlockRange>& blocks) {
    const std::string key = blockHashKey(file.absPath, values.blockSizeInByte);
    redis::Reply reply = runtime.redisConn->command({"HGETALL", key});
    KelmResponse answer;
    answer.ok = true;
    answer.path = file.relPath;
    answer.filepath = joinFilePath(values.webRoot, file.relPath);
    answer.block_size = values.blockSizeLabel;
    answer.file_size = file.fileSize;
    answer.block_count = blockCountOf(file.fileSize, values.blockSizeInByte);
    if (auto pairs = digestPairs(reply)) {
        logDebug(*runtime.logger, "fillSha1sum: redis hgetall " + key + " ok");
        answer.blocks = blocksWithDigests(blocks, *pairs);
    } else {
        logError(runtime,
                 "redis hgetall " + key + " failed: " + redis::printReply(reply.view()));
        answer.blocks = allPendingBlocks(blocks);
    }
    return kelmResponseToJson(answer);
}

}  // namespace kelm::server
