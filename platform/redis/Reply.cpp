/*
 * Maps hiredis's reply node to the client's own kinds and guards each field by that kind, since a
 * redisReply fills only the fields that belong to its type. Views borrow nodes, while the Reply at
 * the root frees the tree.
 */
#include "platform/redis/Reply.hpp"

#include <hiredis/hiredis.h>

#include <stdexcept>
#include <string>
#include "platform/text/Digits.hpp"

namespace kelm::redis {

ReplyKind ReplyView::kind() const {
    switch (reply_->type) {
        case REDIS_REPLY_STATUS: return ReplyKind::Status;
        case REDIS_REPLY_ERROR: return ReplyKind::Error;
        case REDIS_REPLY_INTEGER: return ReplyKind::Integer;
        case REDIS_REPLY_STRING: return ReplyKind::Bulk;
        case REDIS_REPLY_NIL: return ReplyKind::Nil;
        case REDIS_REPLY_ARRAY: return ReplyKind::Array;
        default: return ReplyKind::Other;
    }
}

std::string_view ReplyView::str() const {
    switch (kind()) {
        case ReplyKind::Status:
        case ReplyKind::Error:
        case ReplyKind::Bulk:
            return reply_->str == nullptr ? std::string_view() : std::string_view(reply_->str, reply_->len);
        default:
            return {};
    }
}

long long ReplyView::integer() const {
    return kind() == ReplyKind::Integer ? reply_->integer : 0;
}

std::size_t ReplyView::size() const {
    return kind() == ReplyKind::Array ? reply_->elements : 0;
}

ReplyView ReplyView::at(std::size_t i) const {
    // size() is 0 for anything but an array, so this check also stops indexing into a scalar
    // reply.
    if (i >= size()) {
        throw std::out_of_range("redis reply element " + text::decimal(i) + " of " +
                                text::decimal(size()));
    }
    return ReplyView(reply_->element[i]);
}

Reply::Reply(redisReply* owned) : owner_(owned) {
    if (owned == nullptr) throw std::invalid_argument("redis::Reply of a null reply");
}

// freeReplyObject also frees the nested elements, so only the root of a tree may be owned by a
// Reply.
void Reply::Free::operator()(redisReply* reply) const { freeReplyObject(reply); }

}  // namespace kelm::redis
