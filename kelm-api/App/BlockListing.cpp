// The block digests stored so far and the metadata answer built from them.
#include <charconv>
#include <optional>
#include <string>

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

std::optional<std::uint64_t> blockIndexOfField(std::string_view field) {
    if (field.empty() || field.size() > 19) return std::nullopt;
    if (field.size() > 1 && field.front() == '0') return std::nullopt;
    std::uint64_t index = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        index = index * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return index;
}

void DigestTable::add(std::string_view field, std::string_view value) {
    auto index = blockIndexOfField(field);
    if (index && *index < slots_.size()) slots_[*index] = value;
}

std::optional<std::string_view> DigestTable::find(std::int64_t index) const {
    if (index < 0 || static_cast<std::uint64_t>(index) >= slots_.size()) return std::nullopt;
    return slots_[static_cast<std::size_t>(index)];
}

std::vector<BlockInfo> blocksWithDigests(const std::vector<BlockRange>& blocks,
                                         const DigestTable& table) {
    std::vector<BlockInfo> infos;
    infos.reserve(blocks.size());
    for (const BlockRange& block : blocks) {
        auto stored = table.find(block.index);
        // Workers store hexadecimal digits; bytes that are not text are no digest to hand on.
        if (stored && text::isValidUtf8(*stored)) {
            infos.push_back(BlockInfo{block.index, block.firstByte, block.lastByte,
                                      std::string(*stored)});
        } else {
            infos.push_back(BlockInfo{block.index, block.firstByte, block.lastByte, "pending"});
        }
    }
    return infos;
}

std::vector<BlockInfo> blocksWithDigests(const std::vector<BlockRange>& blocks,
                                         const DigestPairs& pairs) {
    DigestTable table(blocks.size());
    for (const auto& [field, value] : pairs) table.add(field, value);
    return blocksWithDigests(blocks, table);
}

std::vector<BlockInfo> allPendingBlocks(const std::vector<BlockRange>& blocks) {
    return blocksWithDigests(blocks, DigestTable(0));
}

std::string fillSha1sum(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                        const RouteValues& values, const std::vector<BlockRange>& blocks) {
    const std::string key = blockHashKey(file.absPath, values.blockSizeInByte);
    KelmResponse answer;
    answer.ok = true;
    answer.path = file.relPath;
    answer.filepath = joinFilePath(values.webRoot, file.relPath);
    answer.block_size = values.blockSizeLabel;
    answer.file_size = file.fileSize;
    answer.block_count = blockCountOf(file.fileSize, values.blockSizeInByte);
    {
        // The reply of a large file is big: it is read flat (one buffer, no object per
        // field) and dropped before the answer's text is written.
        const redis::FlatReply reply = runtime.redisConn->commandFlat({"HGETALL", key});
        if (reply.kind() == redis::ReplyKind::Array && reply.size() % 2 == 0) {
            logDebug(*runtime.logger, "fillSha1sum: redis hgetall " + key + " ok");
            DigestTable table(blocks.size());
            for (std::size_t i = 0; i < reply.size(); i += 2) table.add(reply.at(i), reply.at(i + 1));
            answer.blocks = blocksWithDigests(blocks, table);
        } else {
            logError(runtime, "redis hgetall " + key + " failed: " + redis::printReply(reply));
            answer.blocks = allPendingBlocks(blocks);
        }
    }
    return kelmResponseToJson(answer);
}

}  // namespace kelm::server
