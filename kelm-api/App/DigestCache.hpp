// Whole-file digests this process has computed, so that the polls of a file under 100 MiB do
// not read and hash the whole file on every request. An entry is keyed by the file (device and
// inode) and holds the identity the file had while it was hashed (size, mtime and ctime in
// nanoseconds). It is trusted only while the identity is unchanged and only when the file's
// ctime was more than two seconds in the past when its read began: a write in the same
// timestamp tick as an earlier one leaves mtime and ctime as they were, so a file changed that
// recently could have changed again unseen. At most `capacity` entries; storing into a full
// cache drops the entry stored longest ago. One cache per metadata route; thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kelm::server {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity fileIdentityOf(const struct stat& status);

// Nanoseconds since the epoch on the clock that file times use.
std::int64_t realtimeNowNs();

class DigestCache {
public:
    static constexpr std::size_t defaultCapacity = 4096;
    static constexpr std::int64_t settleNs = 2'000'000'000;

    explicit DigestCache(std::size_t capacity = defaultCapacity);

    // The digest stored for this identity, when it may be trusted.
    std::optional<std::string> lookup(const FileIdentity& identity) const;
    // Records the digest of a file whose read began at `readStartNs` with this identity
    // (and ended with the same identity). Drops the file's earlier entry; keeps the new one
    // only when the file had settled by then.
    void store(const FileIdentity& identity, std::int64_t readStartNs, std::string digest);

    std::size_t size() const;

private:
    struct FileKey {
        dev_t device;
        ino_t inode;
        friend bool operator==(const FileKey&, const FileKey&) = default;
    };
    struct FileKeyHash {
        std::size_t operator()(const FileKey& key) const noexcept;
    };
    struct Entry {
        FileKey key;
        FileIdentity identity;
        std::string digest;
    };

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::list<Entry> order_;  // oldest first
    std::unordered_map<FileKey, std::list<Entry>::iterator, FileKeyHash> index_;
};

}  // namespace kelm::server
