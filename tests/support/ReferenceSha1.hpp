// Test support: SHA-1 computed straight through OpenSSL, independent of the system's own digest
// code, for checking the digests the server stores and answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelm::test {

// 40 lowercase hexadecimal digits.
std::string referenceSha1(std::string_view bytes);

// The SHA-1 of `count` zero bytes (sparse test files), hashed in pieces.
std::string referenceSha1OfZeros(std::int64_t count);

}  // namespace kelm::test
