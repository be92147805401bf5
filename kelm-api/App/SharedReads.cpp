/*
 * Keeps a map with one entry per read under way, guarded by one mutex. The caller that inserts an
 * entry gets the Turn; callers that find one sleep on its condition variable. Destroying the Turn
 * leads to end, which removes the entry and wakes them.
 */
#include "kelm-api/App/SharedReads.hpp"

#include <cstdint>
#include <functional>
#include <utility>

namespace kelm::server {

// Covers the same five fields that equality compares, so equal identities hash alike.
std::size_t SharedReads::IdentityHash::operator()(const FileIdentity& identity) const noexcept {
    std::size_t seed = 0;
    for (const std::uint64_t part :
         {static_cast<std::uint64_t>(identity.device), static_cast<std::uint64_t>(identity.inode),
          static_cast<std::uint64_t>(identity.size), static_cast<std::uint64_t>(identity.mtimeNs),
          static_cast<std::uint64_t>(identity.ctimeNs)}) {
        seed ^= std::hash<std::uint64_t>{}(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}

SharedReads::Turn::Turn(SharedReads& owner, std::shared_ptr<Read> read)
    : owner_(&owner), read_(std::move(read)) {}

// The moved-from Turn is left without an owner, so its destructor does not end a read that is
// still going on.
SharedReads::Turn::Turn(Turn&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), read_(std::move(other.read_)) {}

SharedReads::Turn::~Turn() {
    if (owner_ != nullptr) owner_->end(read_);
}

std::optional<SharedReads::Turn> SharedReads::readOrWait(const FileIdentity& identity) {
    std::unique_lock lock(mutex_);
    auto [found, inserted] = reads_.try_emplace(identity);
    if (inserted) {
        found->second = std::make_shared<Read>();
        found->second->identity = identity;
        return Turn(*this, found->second);
    }
    // The read is held by its shared pointer: it outlives its entry, which its end removes.
    const std::shared_ptr<Read> read = found->second;
    ++waiting_;
    // The wait releases the mutex, so end can get in; the predicate sends a spurious wake-up back
    // to sleep.
    read->endedSignal.wait(lock, [&] { return read->ended; });
    --waiting_;
    return std::nullopt;
}

void SharedReads::end(const std::shared_ptr<Read>& read) {
    {
        std::lock_guard guard(mutex_);
        read->ended = true;
        // Erased under the same lock that sets `ended`: a later caller with this identity starts a
        // new read instead of joining a finished one.
        reads_.erase(read->identity);
    }
    read->endedSignal.notify_all();
}

std::size_t SharedReads::readsUnderWay() const {
    std::lock_guard guard(mutex_);
    return reads_.size();
}

std::size_t SharedReads::waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_;
}

}  // namespace kelm::server
