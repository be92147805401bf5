// Whole-file digests this process has computed, so that the polls of a file under 100 MiB do
// not read and hash the whole file on every request. An entry is keyed by the file (device and
// inode) and holds the identity the file had while it was hashed. It is trusted only while the
// identity is unchanged, only when the file's ctime was more than two seconds in the past when
// its read began (a write in the same timestamp tick as an earlier one leaves the times as they
// were), and only for `trustNs` after its read began (a write through a shared mapping whose
// page is dirty already changes no time at all): after that the file is read and hashed again.
// At most `capacity` entries; storing into a full cache drops the least recently used one.
// About 130 bytes an entry: the default 100,000 entries take some 13 MiB when full.
// One cache per metadata route; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelm-api/Config/FileIdentity.hpp"
#include "lib/kelm/Lib/Digest.hpp"

namespace kelm::server {

class DigestCache {
public:
    static constexpr std::size_t defaultCapacity = 100'000;
    static constexpr std::int64_t settleNs = 2'000'000'000;

    // `trustNs` defaults to the build's digest trust window.
    explicit DigestCache(std::size_t capacity = defaultCapacity,
                         std::optional<std::int64_t> trustNs = std::nullopt);

    // The digest (40 lowercase hexadecimal digits) stored for this identity, when it may be
    // trusted at `nowNs`; a hit makes the entry the most recently used.
    std::optional<std::string> lookup(const FileIdentity& identity, std::int64_t nowNs);
    // Records the digest of a file whose read began at `readStartNs` with this identity (and
    // ended with the same identity). Drops the file's earlier entry; keeps the new one only when
    // the file had settled by then and the digest is 40 lowercase hexadecimal digits.
    void store(const FileIdentity& identity, std::int64_t readStartNs, std::string_view digest);

    // Whether a digest of a file of this identity read from `readStartNs` on would be kept:
    // the file's change time was more than settleNs before.
    static bool settled(const FileIdentity& identity, std::int64_t readStartNs) {
        return readStartNs - identity.ctimeNs > settleNs;
    }

    std::size_t size() const;

private:
    static constexpr std::uint32_t none = UINT32_MAX;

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
        std::int64_t size;
        std::int64_t mtimeNs;
        std::int64_t ctimeNs;
        std::int64_t readStartNs;
        std::array<unsigned char, sha1Bytes> digest;
        std::uint32_t newer;  // neighbours in the recency list, or `none`
        std::uint32_t older;
    };

    void unlink(std::uint32_t slot);
    void pushNewest(std::uint32_t slot);
    void remove(std::uint32_t slot);
    std::uint32_t freeSlot();

    std::size_t capacity_;
    std::int64_t trustNs_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;                   // slots; freed ones chained through `older`
    std::unordered_map<FileKey, std::uint32_t, FileKeyHash> index_;
    std::uint32_t newest_ = none;
    std::uint32_t oldest_ = none;
    std::uint32_t free_ = none;
};

}  // namespace kelm::server
