/*
 * Hashes a script's source once, then runs it by that hash and falls back to the full source when
 * the server answers that it lacks the script. Both attempts share one argument list.
 */
#include "platform/redis/Script.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

#include "platform/text/Digits.hpp"

namespace kelm::redis {
namespace {

std::string sha1Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("SHA-1 of a redis script failed");
    }
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) text::appendHexByte(hex, digest[i]);
    return hex;
}

}  // namespace

// The hash is taken from the member, since the parameter has been moved from by then; source_ must
// stay declared before sha1_.
Script::Script(std::string source) : source_(std::move(source)), sha1_(sha1Hex(source_)) {}

Reply Script::run(Pool& pool, std::span<const std::string_view> keys,
                  std::span<const std::string_view> args) const {
    // A named string because argv holds only views: it has to outlive both commands.
    const std::string keyCount = text::decimal(keys.size());
    std::vector<std::string_view> argv;
    argv.reserve(3 + keys.size() + args.size());
    argv.push_back("EVALSHA");
    argv.push_back(sha1_);
    argv.push_back(keyCount);
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    Reply reply = pool.command(argv);
    if (reply.kind() != ReplyKind::Error || !reply.str().starts_with("NOSCRIPT")) return reply;
    // Only the first two entries differ between EVALSHA and EVAL; key count, keys and arguments
    // stay in place.
    argv[0] = "EVAL";
    argv[1] = source_;
    return pool.command(argv);
}

Reply Script::load(Pool& pool) const { return pool.command({"SCRIPT", "LOAD", source_}); }

}  // namespace kelm::redis
