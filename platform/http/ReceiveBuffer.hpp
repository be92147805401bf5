// The bytes a connection has received and not yet parsed. The first bytes of every request go
// into a few KiB held inside the object, which lives on the connection thread's stack, so an
// idle connection and the usual small request use no heap at all; a request that needs more
// room moves to a heap buffer of the full capacity, given back once every byte is consumed.
// The heap buffer is not cleared first: only the pages that received bytes touch are resident.
// Belongs to one connection thread; not copyable or movable (it points into itself).
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace kelm::http {

class ReceiveBuffer {
public:
    // `capacity`: the most bytes it ever holds (the room for a whole header at the limit).
    explicit ReceiveBuffer(std::size_t capacity) : capacity_(capacity) {}
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

    char* data() { return store_ + begin_; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    // The first `count` bytes are parsed.
    void consume(std::size_t count) { begin_ += count; }
    void clear() { begin_ = end_ = 0; }

    // Room behind the buffered bytes for the next receive, then commit() what was written
    // there. Empty only when `capacity` bytes are buffered.
    std::span<char> room();
    void commit(std::size_t count) { end_ += count; }

private:
    static constexpr std::size_t inlineSize = 2048;

    std::size_t capacity_;
    char inline_[inlineSize];  // deliberately left uninitialised
    std::unique_ptr<char[]> heap_;
    char* store_ = inline_;
    std::size_t storeSize_ = inlineSize;
    std::size_t begin_ = 0;  // buffered, unparsed bytes are store_[begin_, end_)
    std::size_t end_ = 0;
};

}  // namespace kelm::http
