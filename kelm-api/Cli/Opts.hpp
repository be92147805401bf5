// The nine options of kelm-api and the reader of --block-size. optsParser is a constant built on
// first use (thread-safe); parseBlockSize is pure. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kelm-api/Config/KelmConfig.hpp"
#include "platform/cli/Parser.hpp"

namespace kelm::server {

// --host, --port, --redis-host, --redis-port, --web-root, --block-size, --worker, --verbose,
// --version, in the order of the KelmConfig fields, each with its default. No help option.
const cli::Parser<KelmConfig>& optsParser();

// A block size given in MiB with an "M" or "m" suffix ("4M", "0x10m", "( 4 )M") as a number
// of bytes, or one of the two usage texts. Sizes from 2^63 bytes on are refused with the
// second text, since the configuration holds the block size in 64 bits.
std::expected<std::int64_t, std::string> parseBlockSize(std::string_view text);

}  // namespace kelm::server
