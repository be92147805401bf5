#include "kelm-api/App/DigestCache.hpp"

#include <time.h>

#include <functional>
#include <utility>

namespace kelm::server {

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

FileIdentity fileIdentityOf(const struct stat& status) {
    return FileIdentity{status.st_dev, status.st_ino, static_cast<std::int64_t>(status.st_size),
                        nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

std::int64_t realtimeNowNs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

std::size_t DigestCache::FileKeyHash::operator()(const FileKey& key) const noexcept {
    const std::size_t device = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(key.device));
    const std::size_t inode = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(key.inode));
    return device ^ (inode + 0x9e3779b97f4a7c15ULL + (device << 6) + (device >> 2));
}

DigestCache::DigestCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::optional<std::string> DigestCache::lookup(const FileIdentity& identity) const {
    std::lock_guard guard(mutex_);
    auto found = index_.find(FileKey{identity.device, identity.inode});
    if (found == index_.end()) return std::nullopt;
    const Entry& entry = *found->second;
    if (entry.identity != identity) return std::nullopt;
    return entry.digest;
}

void DigestCache::store(const FileIdentity& identity, std::int64_t readStartNs,
                        std::string digest) {
    const FileKey key{identity.device, identity.inode};
    std::lock_guard guard(mutex_);
    if (auto found = index_.find(key); found != index_.end()) {
        order_.erase(found->second);
        index_.erase(found);
    }
    // A digest of a file changed too recently is never trusted, so it is not kept either.
    if (readStartNs - identity.ctimeNs <= settleNs) return;
    while (order_.size() >= capacity_) {
        index_.erase(order_.front().key);
        order_.pop_front();
    }
    order_.push_back(Entry{key, identity, std::move(digest)});
    index_.emplace(key, std::prev(order_.end()));
}

std::size_t DigestCache::size() const {
    std::lock_guard guard(mutex_);
    return order_.size();
}

}  // namespace kelm::server
