// The block digests stored so far and the metadata answer built from them.
#include <array>
#include <optional>
#include <string>

#include "kelm-api/App/Metadata.hpp"
#include "kelm-api/Config/ContentRecord.hpp"
#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "lib/kelm/Lib/Digest.hpp"
#include "platform/redis/PrintReply.hpp"
#include "platform/redis/Pool.hpp"
#include "platform/text/Utf8.hpp"

namespace kelm::server {
namespace {

// A digest takes 20 bytes packed instead of its 40 hexadecimal digits, so block n lies at offset n
// * 20 of packed_.
constexpr std::size_t packedSize = sha1Bytes;

// False means that the value is not a digest in hexadecimal; add() then marks the block as not
// stored.
bool packDigest(std::string_view value, char* out) {
    return packSha1Hex(value, reinterpret_cast<unsigned char*>(out));
}

std::string_view unpackDigest(const char* packed, DigestText& scratch) {
    unpackSha1Hex(reinterpret_cast<const unsigned char*>(packed), scratch.data());
    return std::string_view(scratch.data(), scratch.size());
}

// The view points either at the literal or into scratch, so it must be used or copied before
// scratch serves the next block.
std::string_view digestOrPending(const DigestTable& table, std::int64_t index,
                                 DigestText& scratch) {
    return table.find(index, scratch).value_or("pending");
}

// Puts the HGETALL reply into the table while it is read (elements alternate field, value),
// and keeps the content record aside.
class DigestTableFiller final : public redis::ElementSink {
public:
    DigestTableFiller(DigestTable& table, std::optional<std::string>& record)
        : table_(table), record_(record) {}

    void begin(std::size_t) override {}
    // Even positions are fields and set both members anew, so nothing of the previous pair carries
    // over. The value of a field that names neither a block nor the content record is dropped.
    void element(std::size_t position, std::string_view bytes) override {
        if (position % 2 == 0) {
            field_ = blockIndexOfField(bytes);
            recordNext_ = bytes == contentField;
        } else if (field_) {
            table_.add(*field_, bytes);
        } else if (recordNext_) {
            // Copied because the record is judged only after the command has returned.
            record_ = std::string(bytes);
        }
    }

private:
    DigestTable& table_;
    std::optional<std::string>& record_;
    std::optional<std::uint64_t> field_;  // the block named by the pair's field, if any
    bool recordNext_ = false;             // the pair's field is the content record's
};

}  // namespace

// Rounds up by flooring (fileSize - 1) / blockSize and adding one: 10 bytes in blocks of 4 give 9
// / 4 = 2, so 3 blocks. blockSize must not be zero.
std::int64_t blockCountOf(std::int64_t fileSize, std::int64_t blockSize) {
    const std::int64_t numerator = fileSize - 1;
    std::int64_t quotient = numerator / blockSize;
    // C++ division truncates toward zero, so a negative inexact quotient is lowered by one. For an
    // empty file and blocks of 4, -1 / 4 gives 0, which becomes -1, and the count is 0.
    if ((numerator % blockSize != 0) && ((numerator < 0) != (blockSize < 0))) --quotient;
    return quotient + 1;
}

void DigestTable::add(std::string_view field, std::string_view value) {
    if (auto index = blockIndexOfField(field)) add(*index, value);
}

void DigestTable::add(std::uint64_t index, std::string_view value) {
    // A stored field may name a block beyond the file's present end; this check also keeps the
    // write below within packed_.
    if (index >= blockCount_) return;
    // Both arrays are allocated at the first digest in range, so a table that receives none costs
    // no memory. The packed bytes start uninitialised: a slot may be read only when its kept_ bit
    // is set.
    if (kept_.empty()) {
        kept_.assign(blockCount_, false);
        packed_ = std::make_unique_for_overwrite<char[]>(blockCount_ * packedSize);
    }
    const bool digest = packDigest(value, packed_.get() + index * packedSize);
    // stored_ counts the set bits of kept_, so it moves only when a bit flips. Adding a digest for
    // block 2 twice counts once; a later value for it that is no digest takes the count back down.
    if (digest != kept_[index]) {
        kept_[index] = digest;
        stored_ = digest ? stored_ + 1 : stored_ - 1;
    }
}

std::optional<std::string_view> DigestTable::find(std::int64_t index, DigestText& scratch) const {
    // Compared with the size of kept_, not blockCount_, because the arrays do not exist before the
    // first add. The negative test comes first, as the cast would turn -1 into a huge index.
    if (index < 0 || static_cast<std::uint64_t>(index) >= kept_.size()) return std::nullopt;
    const auto at = static_cast<std::size_t>(index);
    if (!kept_[at]) return std::nullopt;
    return unpackDigest(packed_.get() + at * packedSize, scratch);
}

void DigestTable::clear() {
    // Swapping with a temporary releases the memory. kept_ must end up empty together with
    // packed_, since its emptiness is what makes the next add allocate again.
    std::vector<bool>().swap(kept_);
    packed_.reset();
    stored_ = 0;
}

std::vector<BlockInfo> blocksWithDigests(const std::vector<BlockRange>& blocks,
                                         const DigestTable& table) {
    std::vector<BlockInfo> infos;
    infos.reserve(blocks.size());
    DigestText scratch;
    for (const BlockRange& block : blocks) {
        // The text is copied into each BlockInfo because scratch is overwritten by the next block.
        infos.push_back(BlockInfo{block.index, block.firstByte, block.lastByte,
                                  std::string(digestOrPending(table, block.index, scratch))});
    }
    return infos;
}

// When several pairs name the same block, the last one decides, even if its value is no digest.
std::vector<BlockInfo> blocksWithDigests(const std::vector<BlockRange>& blocks,
                                         const DigestPairs& pairs) {
    DigestTable table(blocks.size());
    for (const auto& [field, value] : pairs) table.add(field, value);
    return blocksWithDigests(blocks, table);
}

std::vector<BlockInfo> allPendingBlocks(const std::vector<BlockRange>& blocks) {
    // A table for zero blocks finds nothing, so each block falls back to "pending".
    return blocksWithDigests(blocks, DigestTable(0));
}

std::string blocksAnswerText(const KelmResponse& fields, const std::vector<BlockRange>& blocks,
                             const DigestTable& table) {
    // Enough for digests and "pending"; other stored values may make the text grow.
    std::string out;
    out.reserve(KelmResponseWriter::fieldsTextBound(fields) +
                blocks.size() * KelmResponseWriter::blockTextBound(2 * packedSize));
    KelmResponseWriter writer(out, fields);
    DigestText scratch;
    for (const BlockRange& block : blocks) {
        writer.block(block, digestOrPending(table, block.index, scratch));
    }
    writer.finish();
    return out;
}

// A Redis error reply does not fail the answer: ok stays true and the blocks are all listed as
// pending.
std::string fillSha1sum(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                        const RouteValues& values, FileStatus status) {
    KelmResponse fields;
    fields.ok = true;
    fields.path = file.relPath;
    fields.filepath = joinFilePath(values.webRoot, file.relPath);
    fields.block_size = values.blockSizeLabel;
    fields.file_size = file.fileSize;
    fields.block_count = blockCountOf(file.fileSize, values.blockSizeInByte);

    DigestTable table(file.blocks.size());
    std::optional<std::string> record;
    DigestTableFiller filler(table, record);
    // The filler has already put elements into the table by the time the reply's kind is known,
    // which is why both branches below may have to clear it.
    const redis::FlatReply reply =
        runtime.redisConn->commandFlat({"HGETALL", file.hashKey}, filler);
    if (reply.kind() == redis::ReplyKind::Array && reply.size() % 2 == 0) {
        logDebug(*runtime.logger, "fillSha1sum: redis hgetall " + file.hashKey + " ok");
        // Digests that nothing vouches for as this content's are no digests of it.
        if (!record || !recordHolds(*record, file.tag)) table.clear();
        // Must follow the clear above: a file marked done whose digests were just discarded counts
        // as incomplete and is queued again. That only queues a job, so this answer still shows
        // the missing blocks as pending.
        if (status == FileStatusDone && !table.complete()) {
            requeueIncompleteFile(runtime, file, values.blockSizeInByte);
        }
    } else {
        logError(runtime, "redis hgetall " + file.hashKey + " failed: " + redis::printReply(reply));
        table.clear();  // what an unusable reply handed over is no digest
    }
    return blocksAnswerText(fields, file.blocks, table);
}

}  // namespace kelm::server
