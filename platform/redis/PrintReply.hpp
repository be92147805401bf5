// The printed forms of Redis replies, for the messages that report a failed command. Pure
// functions: any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kelm::redis {

class ReplyView;

// The printed form of an error reply with this text: Error, a blank and the text in double
// quotes, each byte written as the character of its code with these escapes: \" and \\;
// \a \b \t \n \v \f \r for 7..13; \NUL \SOH .. \US for the other codes below 32; \DEL for
// 127; a backslash and the decimal code for 128..255; and \& between a decimal escape and a
// following digit, and between \SO and a following H, so that the text reads back unchanged.
std::string printErrorReply(std::string_view text);

// Appends the text between double quotes with the escapes of printErrorReply.
void appendQuotedReplyText(std::string& out, std::string_view text);

// The printed form of any reply:
//   Error "…"          (printErrorReply)
//   Status "OK"        Bulk "…"         (the text quoted with the same escapes)
//   Integer 5          Nil
//   Array [Integer 1, Bulk "a", Nil]    (at most 100 elements, then ", ... N more")
//   Other              (a kind this client never asks for)
std::string printReply(ReplyView reply);

// Appends the printed form of an array reply of `size` elements, as printReply writes it,
// each element shown by `appendElement(out, index)`: for replies held in other forms than a
// ReplyView (FlatReply).
void appendArrayReply(std::string& out, std::size_t size,
                      const std::function<void(std::string&, std::size_t)>& appendElement);

}  // namespace kelm::redis
