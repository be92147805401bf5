// The block digests stored so far and the metadata answer built from them.
#include <array>
#include <optional>
#include <string>

#include "kelm-api/App/Metadata.hpp"
#include "kelm-api/Config/Log.hpp"
#include "kelm-api/Config/RedisKeys.hpp"
#include "lib/kelm/Lib/Digest.hpp"
#include "platform/redis/PrintReply.hpp"
#include "platform/redis/Pool.hpp"
#include "platform/text/Utf8.hpp"

namespace kelm::server {
namespace {

// A slot holds a digest as 20 raw bytes, half the length of its 40 hexadecimal digits.
constexpr std::size_t packedSize = sha1Bytes;

bool packDigest(std::string_view value, char* out) {
    return packSha1Hex(value, reinterpret_cast<unsigned char*>(out));
}

// The returned view points into `scratch`, so it is good only until the next digest is unpacked
// there.
std::string_view unpackDigest(const char* packed, DigestText& scratch) {
    unpackSha1Hex(reinterpret_cast<const unsigned char*>(packed), scratch.data());
    return std::string_view(scratch.data(), scratch.size());
}

std::string_view digestOrPending(const DigestTable& table, std::int64_t index,
                                 DigestText& scratch) {
    return table.find(index, scratch).value_or("pending");
}

// Puts the HGETALL reply into the table while it is read: elements alternate field, value.
class DigestTableFiller final : public redis::ElementSink {
public:
    // Keeps a reference only, so the table must outlive the filler.
    explicit DigestTableFiller(DigestTable& table) : table_(table) {}

    // The announced size is not needed: the table is sized by the file's blocks, not by the reply.
    void begin(std::size_t) override {}
    void element(std::size_t position, std::string_view bytes) override {
        if (position % 2 == 0) {
            // Remembered until the next call brings the value: position 4 sets the field that
            // position 5 is stored under. A field that names no block leaves this empty, and its
            // value is skipped.
            field_ = blockIndexOfField(bytes);
        } else if (field_) {
            table_.add(*field_, bytes);
        }
    }

private:
    DigestTable& table_;
    std::optional<std::uint64_t> field_;  // the block named by the pair's field, if any
};

}  // namespace

// Rounds the division down where C++ rounds towards zero, which matters for an empty file. With a
// block size of 10, size 0 gives -1 / 10 = 0, lowered to -1, so 0 blocks; size 10 gives 1 and size
// 11 gives 2. `blockSize` must not be zero.
std::int64_t blockCountOf(std::int64_t fileSize, std::int64_t blockSize) {
    const std::int64_t numerator = fileSize - 1;
    std::int64_t quotient = numerator / blockSize;
    if ((numerator % blockSize != 0) && ((numerator < 0) != (blockSize < 0))) --quotient;
    return quotient + 1;
}

void DigestTable::add(std::string_view field, std::string_view value) {
    if (auto index = blockIndexOfField(field)) add(*index, value);
}

// The last value added for an index wins, even when it is unusable: the block then counts as
// having no digest. Indexes past the file's blocks are ignored.
void DigestTable::add(std::uint64_t index, std::string_view value) {
    if (index >= blockCount_) return;
    // Storage is allocated at the first usable index, so a table that receives nothing costs no
    // memory per block. The packed bytes start uninitialised; `kept_` tells which slots may be
    // read.
    if (kept_.empty()) {
        kept_.assign(blockCount_, Kept::none);
        packed_ = std::make_unique_for_overwrite<char[]>(blockCount_ * packedSize);
    }
    Kept& kept = kept_[index];
    // Drops the earlier text first, so that `plain_` has an entry exactly for the blocks marked
    // plain.
    if (kept == Kept::plain) plain_.erase(index);
    if (packDigest(value, packed_.get() + index * packedSize)) {
        kept = Kept::packed;
    } else if (text::isValidUtf8(value)) {
        plain_.insert_or_assign(index, std::string(value));
        kept = Kept::plain;
    } else {
        // Workers store hexadecimal digits; bytes that are not text are no digest to hand on.
        kept = Kept::none;
    }
}

// A packed digest is returned as a view into `scratch`, a plain one as a view into the table, so
// the result must be used before either changes.
std::optional<std::string_view> DigestTable::find(std::int64_t index, DigestText& scratch) const {
    // The sign is tested before the cast, which would turn -1 into a huge index. Before the first
    // add `kept_` is empty, so every index ends here.
    if (index < 0 || static_cast<std::uint64_t>(index) >= kept_.size()) return std::nullopt;
    const auto at = static_cast<std::size_t>(index);
    switch (kept_[at]) {
        case Kept::packed: return unpackDigest(packed_.get() + at * packedSize, scratch);
        case Kept::plain: return std::string_view(plain_.at(at));
        case Kept::none: break;
    }
    return std::nullopt;
}

void DigestTable::clear() {
    // Swapping with a temporary releases the memory, which clear() on the vector would keep. The
    // empty `kept_` also makes a later add allocate afresh.
    std::vector<Kept>().swap(kept_);
    packed_.reset();
    plain_.clear();
}

std::vector<BlockInfo> blocksWithDigests(const std::vector<BlockRange>& blocks,
                                         const DigestTable& table) {
    std::vector<BlockInfo> infos;
    infos.reserve(blocks.size());
    DigestText scratch;
    for (const BlockRange& block : blocks) {
        // The digest is copied into a string because the next pass may overwrite `scratch`.
        infos.push_back(BlockInfo{block.index, block.firstByte, block.lastByte,
                                  std::string(digestOrPending(table, block.index, scratch))});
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
    // A table for zero blocks accepts no digest, so each lookup falls back to "pending".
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

std::string fillSha1sum(const KelmRuntimeConfig& runtime, const RequestedFile& file,
                        const RouteValues& values, const std::vector<BlockRange>& blocks) {
    const std::string key = blockHashKey(file.absPath, values.blockSizeInByte);
    KelmResponse fields;
    fields.ok = true;
    fields.path = file.relPath;
    fields.filepath = joinFilePath(values.webRoot, file.relPath);
    fields.block_size = values.blockSizeLabel;
    fields.file_size = file.fileSize;
    fields.block_count = blockCountOf(file.fileSize, values.blockSizeInByte);

    DigestTable table(blocks.size());
    DigestTableFiller filler(table);
    // The filler stores pairs while the reply is still being read, so the table may already hold
    // entries when the reply turns out to be unusable.
    const redis::FlatReply reply = runtime.redisConn->commandFlat({"HGETALL", key}, filler);
    // A missing key gives an empty array, which passes as success and leaves all blocks pending.
    // An odd element count would mean a field without its value.
    if (reply.kind() == redis::ReplyKind::Array && reply.size() % 2 == 0) {
        logDebug(*runtime.logger, "fillSha1sum: redis hgetall " + key + " ok");
    } else {
        logError(runtime, "redis hgetall " + key + " failed: " + redis::printReply(reply));
        table.clear();  // what an unusable reply handed over is no digest
    }
    return blocksAnswerText(fields, blocks, table);
}

}  // namespace kelm::server
