/*
 * Makes room for the next receive by sliding unparsed bytes to the front, and moves to the heap
 * when the inline store is still full after that.
 */
#include "platform/http/ReceiveBuffer.hpp"

#include <cstring>

namespace kelm::http {

std::span<char> ReceiveBuffer::room() {
    if (empty()) {
        begin_ = end_ = 0;
        if (heap_) {
            heap_.reset();
            store_ = inline_;
            storeSize_ = inlineSize;
        }
    } else if (begin_ > 0) {
        // The two ranges may overlap, which memcpy does not allow.
        std::memmove(store_, store_ + begin_, size());
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == storeSize_ && !heap_ && capacity_ > inlineSize) {
        auto larger = std::make_unique_for_overwrite<char[]>(capacity_);
        std::memcpy(larger.get(), store_, end_);
        heap_ = std::move(larger);
        store_ = heap_.get();
        storeSize_ = capacity_;
    }
    return {store_ + end_, storeSize_ - end_};
}

}  // namespace kelm::http
