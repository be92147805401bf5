// hiredis reader functions that fill a FlatReply. hiredis calls one function per reply item,
// the array first and then its elements in order; every function must return a non-null
// object, which for us is always the FlatReply being filled (its address is the reader's
// privdata). Nothing is allocated per element, so there is nothing to free. Nothing may throw
// through hiredis: a throw while keeping an element is caught and kept for the caller.
#include "platform/redis/FlatReply.hpp"

#include "platform/redis/PrintReply.hpp"
#include "platform/text/Digits.hpp"

#include <hiredis/hiredis.h>

namespace kelm::redis {

struct FlatReplyBuilder {
    static FlatReply& target(const redisReadTask* task) {
        return *static_cast<FlatReply*>(task->privdata);
    }
    static ReplyKind scalarKind(int type) {
        switch (type) {
            case REDIS_REPLY_STATUS: return ReplyKind::Status;
            case REDIS_REPLY_ERROR: return ReplyKind::Error;
            case REDIS_REPLY_STRING: return ReplyKind::Bulk;
            default: return ReplyKind::Other;
        }
    }
    // An element of something other than the top-level array, or one that is not a string,
    // makes the whole reply unusable for its readers.
    static bool isTopElement(const redisReadTask* task) {
        return task->parent != nullptr && task->parent->parent == nullptr;
    }
    // Runs `keep` unless an earlier one threw; keeps what it throws.
    template <typename Keep>
    static void guarded(FlatReply& reply, Keep keep) {
        if (reply.failure_) return;
        try {
            keep();
        } catch (...) {
            reply.failure_ = std::current_exception();
        }
    }

    static void* createString(const redisReadTask* task, char* text, std::size_t length) {
        FlatReply& reply = target(task);
        if (task->parent == nullptr) {
            reply.kind_ = scalarKind(task->type);
            guarded(reply, [&] { reply.data_.assign(text, length); });
        } else if (isTopElement(task) && task->type == REDIS_REPLY_STRING) {
            if (reply.kind_ == ReplyKind::Array) {
                guarded(reply, [&] {
                    if (reply.sink_ != nullptr) {
                        reply.sink_->element(reply.count_, std::string_view(text, length));
                    } else {
                        reply.data_.append(text, length);
                        reply.ends_.push_back(reply.data_.size());
                    }
                });
                ++reply.count_;
            }
        } else {
            reply.kind_ = ReplyKind::Other;
        }
        return &reply;
    }

    static void* createArray(const redisReadTask* task, int elements) {
        FlatReply& reply = target(task);
        if (task->parent == nullptr) {
            reply.kind_ = ReplyKind::Array;
            const auto count = static_cast<std::size_t>(elements > 0 ? elements : 0);
            guarded(reply, [&] {
                if (reply.sink_ != nullptr) {
                    reply.sink_->begin(count);
                } else {
                    reply.ends_.reserve(count);
                }
            });
        } else {
            reply.kind_ = ReplyKind::Other;
        }
        return &reply;
    }

    static void* createInteger(const redisReadTask* task, long long value) {
        FlatReply& reply = target(task);
        if (task->parent == nullptr) {
            reply.kind_ = ReplyKind::Integer;
            reply.integer_ = value;
        } else {
            reply.kind_ = ReplyKind::Other;
        }
        return &reply;
    }

    static void* createNil(const redisReadTask* task) {
        FlatReply& reply = target(task);
        reply.kind_ = task->parent == nullptr ? ReplyKind::Nil : ReplyKind::Other;
        return &reply;
    }

    static void freeObject(void*) {}
};

redisReplyObjectFunctions* FlatReply::readerFunctions() {
    static redisReplyObjectFunctions functions{
        FlatReplyBuilder::createString, FlatReplyBuilder::createArray,
        FlatReplyBuilder::createInteger, FlatReplyBuilder::createNil,
        FlatReplyBuilder::freeObject};
    return &functions;
}

void FlatReply::rethrowReadFailure() const {
    if (failure_) std::rethrow_exception(failure_);
}

std::string printReply(const FlatReply& reply) {
    const auto quoted = [&reply](std::string out) {
        appendQuotedReplyText(out, reply.str());
        return out;
    };
    switch (reply.kind()) {
        case ReplyKind::Error: return printErrorReply(reply.str());
        case ReplyKind::Status: return quoted("Status ");
        case ReplyKind::Bulk: return quoted("Bulk ");
        case ReplyKind::Integer: return "Integer " + text::decimal(reply.integer());
        case ReplyKind::Nil: return "Nil";
        case ReplyKind::Array: {
            std::string out;
            if (!reply.keepsElements()) {
                // Handed to a sink as they were read: only their number is known.
                out = "Array [";
                text::appendDecimal(out, reply.size());
                out += " elements not kept]";
                return out;
            }
            appendArrayReply(out, reply.size(), [&reply](std::string& text, std::size_t i) {
                text += "Bulk ";
                appendQuotedReplyText(text, reply.at(i));
            });
            return out;
        }
        default: return "an unexpected reply";
    }
}

}  // namespace kelm::redis
