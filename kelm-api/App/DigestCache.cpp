/*
 * Keeps file digests in the slots of one vector, found through an index by device and inode and
 * ordered by a doubly linked list of slot numbers from newest to oldest use. The public methods
 * take the mutex; the private helpers expect it to be held already. Between calls a slot is either
 * in both the index and the list or in the chain of freed slots, and store() fills a slot before
 * linking it in.
 */
#include "kelm-api/App/DigestCache.hpp"

#include <functional>

#include "kelm-api/BuildSettings.hpp"
#include "lib/kelm/Lib/Digest.hpp"

namespace kelm::server {
namespace {

std::optional<std::array<unsigned char, sha1Bytes>> digestBytes(std::string_view hex) {
    std::array<unsigned char, sha1Bytes> bytes;
    if (!packSha1Hex(hex, bytes.data())) return std::nullopt;
    return bytes;
}

std::string digestHex(const std::array<unsigned char, sha1Bytes>& bytes) {
    std::string hex(2 * sha1Bytes, '\0');
    unpackSha1Hex(bytes.data(), hex.data());
    return hex;
}

}  // namespace

std::size_t DigestCache::FileKeyHash::operator()(const FileKey& key) const noexcept {
    const std::size_t device = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(key.device));
    const std::size_t inode = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(key.inode));
    return device ^ (inode + 0x9e3779b97f4a7c15ULL + (device << 6) + (device >> 2));
}

DigestCache::DigestCache(std::size_t capacity, std::optional<std::int64_t> trustNs)
    : capacity_(std::min<std::size_t>(capacity == 0 ? 1 : capacity, none - 1)),
      trustNs_(trustNs.value_or(build::digestTrustMs * 1'000'000)) {}

// Leaves the entry's own links as they were; the caller relinks or reuses the slot.
void DigestCache::unlink(std::uint32_t slot) {
    Entry& entry = entries_[slot];
    if (entry.newer != none) entries_[entry.newer].older = entry.older; else newest_ = entry.older;
    if (entry.older != none) entries_[entry.older].newer = entry.newer; else oldest_ = entry.newer;
}

void DigestCache::pushNewest(std::uint32_t slot) {
    Entry& entry = entries_[slot];
    entry.newer = none;
    entry.older = newest_;
    if (newest_ != none) entries_[newest_].newer = slot; else oldest_ = slot;
    newest_ = slot;
}

void DigestCache::remove(std::uint32_t slot) {
    // Must come before older is reused as the link of the free chain, or the neighbours would be
    // joined wrongly.
    unlink(slot);
    index_.erase(entries_[slot].key);
    entries_[slot].older = free_;
    free_ = slot;
}

// Takes a freed slot first, then grows the vector, and evicts the oldest entry only at capacity.
// The slot returned is in neither the index nor the list.
std::uint32_t DigestCache::freeSlot() {
    if (free_ != none) {
        const std::uint32_t slot = free_;
        free_ = entries_[slot].older;
        return slot;
    }
    if (entries_.size() < capacity_) {
        entries_.emplace_back();
        return static_cast<std::uint32_t>(entries_.size() - 1);
    }
    const std::uint32_t slot = oldest_;
    unlink(slot);
    index_.erase(entries_[slot].key);
    return slot;
}

std::optional<std::string> DigestCache::lookup(const FileIdentity& identity, std::int64_t nowNs) {
    std::lock_guard guard(mutex_);
    auto found = index_.find(FileKey{identity.device, identity.inode});
    if (found == index_.end()) return std::nullopt;
    const std::uint32_t slot = found->second;
    const Entry& entry = entries_[slot];
    // The window's end is excluded: with a trustNs of 1000, an entry read at 5000 serves until
    // 5999 and is refused at 6000. A refused entry stays until store() replaces it or it is
    // evicted.
    if (entry.size != identity.size || entry.mtimeNs != identity.mtimeNs ||
        entry.ctimeNs != identity.ctimeNs || nowNs - entry.readStartNs >= trustNs_) {
        return std::nullopt;
    }
    if (slot != newest_) {
        unlink(slot);
        pushNewest(slot);
    }
    return digestHex(entries_[slot].digest);
}

void DigestCache::store(const FileIdentity& identity, std::int64_t readStartNs,
                        std::string_view digest) {
    const FileKey key{identity.device, identity.inode};
    const auto bytes = digestBytes(digest);
    std::lock_guard guard(mutex_);
    // The earlier entry goes even when the new digest is not kept. Removing it first also frees
    // its slot for freeSlot(), so replacing a file's digest evicts no other file.
    if (auto found = index_.find(key); found != index_.end()) remove(found->second);
    // A digest of a file changed too recently is never trusted, so it is not kept either.
    if (!bytes || !settled(identity, readStartNs)) return;
    const std::uint32_t slot = freeSlot();
    entries_[slot] = Entry{key,         identity.size, identity.mtimeNs, identity.ctimeNs,
                           readStartNs, *bytes,        none,             none};
    index_.emplace(key, slot);
    pushNewest(slot);
}

std::size_t DigestCache::size() const {
    std::lock_guard guard(mutex_);
    // Counts the index, since entries_ also holds freed slots.
    return index_.size();
}

}  // namespace kelm::server
