// One read at a time of a file that requests would all read for the same digest. When the
// digest kept in memory for a file no longer vouches for it, every request in flight for that
// file finds so at once; the first to ask takes the read (a Turn), and the others that ask
// while the read is under way, for the same file with the same identity (device, inode, size,
// modification and change time), wait until it has ended and then look for its result where
// the reader keeps it (the digest cache, whose trust rules decide). A waiter that finds nothing
// there (the reader failed, or the file changed while it was read) reads the file itself.
// A Turn ends when it is destroyed, also when its read throws: its waiters are woken then.
// Reads of different files never wait for each other, and no lock is held while a file is
// read. One per metadata route; thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "kelm-api/Config/FileIdentity.hpp"

namespace kelm::server {

class SharedReads {
    struct Read;

public:
    // The read of one file, taken by one request. Move-only.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        friend class SharedReads;
        Turn(SharedReads& owner, std::shared_ptr<Read> read);
        SharedReads* owner_;
        std::shared_ptr<Read> read_;
    };

    // A Turn when no read of a file of this identity is under way: the caller reads it.
    // Otherwise waits until that read has ended and returns nothing: the caller looks for the
    // digest it kept.
    std::optional<Turn> readOrWait(const FileIdentity& identity);

    // Reads under way and requests waiting for one; for tests.
    std::size_t readsUnderWay() const;
    std::size_t waiting() const;

private:
    struct IdentityHash {
        std::size_t operator()(const FileIdentity& identity) const noexcept;
    };
    struct Read {
        FileIdentity identity;
        bool ended = false;
        std::condition_variable endedSignal;  // this file's waiters only
    };

    void end(const std::shared_ptr<Read>& read);

    mutable std::mutex mutex_;
    std::unordered_map<FileIdentity, std::shared_ptr<Read>, IdentityHash> reads_;
    std::size_t waiting_ = 0;
};

}  // namespace kelm::server
