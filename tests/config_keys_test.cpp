// The Redis keys of a file, the hash field names of its blocks, the pattern that finds a file's
// keys and the test that keeps only its own.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/Config/RedisKeys.hpp"

namespace kelm::server {
namespace {

TEST(RedisKeys, KeysOfAPathAndBlockSize) {
    struct Case {
        std::string path;
        std::int64_t blockSize;
        std::string sha1Key;
        std::string hashKey;
    };
    // Paths are not normalised and block sizes are not checked: an empty path, a zero size and a
    // negative size still give keys. The single byte E9 becomes the three bytes EF BF BD, so a key
    // can be longer than its path and suffix together.
    const std::vector<Case> cases = {
        {"/srv/www/a b.iso", 2097152, "/srv/www/a b.iso_sha1", "/srv/www/a b.iso_2097152"},
        {"/srv/www/caf\xC3\xA9.iso", 4194304, "/srv/www/caf\xC3\xA9.iso_sha1",
         "/srv/www/caf\xC3\xA9.iso_4194304"},
        // A Latin-1 é is not UTF-8: it becomes U+FFFD.
        {"/srv/caf\xE9/a.iso", 4194304, "/srv/caf\xEF\xBF\xBD/a.iso_sha1",
         "/srv/caf\xEF\xBF\xBD/a.iso_4194304"},
        {"/d/*?[]\\%.iso", 1048576, "/d/*?[]\\%.iso_sha1", "/d/*?[]\\%.iso_1048576"},
        {"relative/../x", 7, "relative/../x_sha1", "relative/../x_7"},  // taken as given
        {"", 1, "_sha1", "_1"},
        {"/d/a", 0, "/d/a_sha1", "/d/a_0"},
        {"/d/a", -4096, "/d/a_sha1", "/d/a_-4096"},
        {"/d/a", INT64_MAX, "/d/a_sha1", "/d/a_9223372036854775807"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fileSha1Key(c.path), c.sha1Key) << c.path;
        EXPECT_EQ(blockHashKey(c.path, c.blockSize), c.hashKey) << c.path;
        // The suffixes build on each other: the status key extends the hash key, and the
        // generation and lease keys extend the status key. Size 7 gives "_7", "_7_status",
        // "_7_status_generation" and "_7_status_lease".
        EXPECT_EQ(fileStatusKey(c.path, c.blockSize), c.hashKey + "_status") << c.path;

        EXPECT_EQ(jobGenerationKey(fileStatusKey(c.path, c.blockSize)),
                  c.hashKey + "_status_generation") << c.path;
        EXPECT_EQ(jobLeaseKey(fileStatusKey(c.path, c.blockSize)), c.hashKey + "_status_lease")
            << c.path;

        // Keys taken from a job must equal those built directly from its path and block size;
        // otherwise code holding a job and code holding a path would use different keys.
        const FillBlockParam job{c.path, c.blockSize, 0, {}};
        EXPECT_EQ(blockHashKeyOfJob(job), c.hashKey) << c.path;
        EXPECT_EQ(fileStatusKeyOfJob(job), c.hashKey + "_status") << c.path;
        EXPECT_EQ(fileSha1KeyOfJob(job), c.sha1Key) << c.path;
    }
}

TEST(RedisKeys, ByteLengthsOfTheWorkedExamples) {
    const std::string path = "/srv/www/a b.iso";
    ASSERT_EQ(path.size(), 16u);
    // The path's 16 bytes plus 5 for "_sha1" make 21. "_2097152" adds 8 to make 24, and "_status"
    // adds 7 more to make 31.
    EXPECT_EQ(fileSha1Key(path).size(), 21u);
    EXPECT_EQ(blockHashKey(path, 2097152).size(), 24u);
    EXPECT_EQ(fileStatusKey(path, 2097152).size(), 31u);
    // The space in the path, at index 10, stays a plain space byte and is not percent-encoded.
    EXPECT_EQ(blockHashKey(path, 2097152)[10], '\x20');
    // é takes two bytes in UTF-8, so the path has 18 bytes, and "_4194304" brings the key to 26.
    EXPECT_EQ(blockHashKey("/srv/www/caf\xC3\xA9.iso", 4194304).size(), 26u);
}

// fileSha1Key takes no block size, so a file has one such key, while each block size has its own
// hash and status keys.
TEST(RedisKeys, BlockSizeChangesTheHashAndStatusKeysOnly) {
    const std::string path = "/srv/www/a.iso";
    EXPECT_NE(blockHashKey(path, 2097152), blockHashKey(path, 4194304));
    EXPECT_NE(fileStatusKey(path, 2097152), fileStatusKey(path, 4194304));
    EXPECT_NE(fileStatusKey(path, 2097152), blockHashKey(path, 2097152));
    EXPECT_NE(fileSha1Key(path), blockHashKey(path, 2097152));
}

TEST(RedisKeys, IntegersInDecimal) {
    struct Case {
        std::int64_t value;
        std::string text;
    };
    // INT64_MIN is the edge case: its magnitude does not fit in a signed 64-bit integer, so it
    // cannot be formatted by negating it first.
    const std::vector<Case> cases = {
        {0, "0"},
        {7, "7"},
        {10, "10"},
        {123, "123"},
        {-1, "-1"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(intToByteString(c.value), c.text);
        // Block fields are compared for indexes from zero up only; the negative values test
        // intToByteString alone.
        if (c.value >= 0) {
            EXPECT_EQ(blockField(c.value), c.text);
        }
    }
}

TEST(RedisKeys, ThePatternEscapesGlobCharacters) {
    struct Case {
        std::string path;
        std::string pattern;
    };
    // A doubled backslash in these literals is one character, so * becomes backslash and *. The
    // final "_*" stays unescaped to match any suffix. For /d/a it therefore also matches keys of
    // /d/a_b.iso, which the own-key test below has to tell apart.
    const std::vector<Case> cases = {
        {"/srv/www/a.iso", "/srv/www/a.iso_*"},
        {"/srv/www/a*b.iso", "/srv/www/a\\*b.iso_*"},
        {"/d/?", "/d/\\?_*"},
        {"/d/[x]", "/d/\\[x\\]_*"},
        {"/d/back\\slash", "/d/back\\\\slash_*"},
        {"/d/a_b", "/d/a_b_*"},  // "_" and other characters stay as they are
        {"/d/é ^$.{}", "/d/é ^$.{}_*"},
    };
    for (const Case& c : cases) EXPECT_EQ(keysPattern(c.path), c.pattern) << c.path;
}

// The own-key test against the builders: every key they make for a file is its own, under any
// block size; no key they make for a neighbouring file is, nor a key that only looks alike.
TEST(RedisKeys, OwnKeysAreExactlyTheKeysBuiltForTheFile) {
    const std::vector<std::string> paths = {"/d/a", "/d/a*[b]?", "/srv/caf\xE9/x.iso"};
    const std::vector<std::int64_t> blockSizes = {1, 1000, 2097152};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // The text form that every key of the path begins with.
        const std::string sha1Key = fileSha1Key(path);
        // Drops the 5 characters of "_sha1". The text comes from a key and not from the path
        // because the third path's E9 byte is replaced in its keys, so the raw path would not be a
        // prefix of them.
        const std::string text = sha1Key.substr(0, sha1Key.size() - 5);
        EXPECT_TRUE(isOwnKey(text, sha1Key));
        for (std::int64_t blockSize : blockSizes) {
            const std::string statusKey = fileStatusKey(path, blockSize);
            for (const std::string& key : {blockHashKey(path, blockSize), statusKey,
                                           jobGenerationKey(statusKey), jobLeaseKey(statusKey)}) {
                EXPECT_TRUE(isOwnKey(text, key)) << key;
            }
        }
        // These names extend the path so that their keys resemble its own. For "/d/a_5" the hash
        // key is "/d/a_5_1000": digits follow "/d/a_", but "_1000" after them is none of the
        // accepted endings.
        for (const std::string& neighbour :
             {path + "_b.iso", path + "_5", path + "_sha1", path + "_1000_status", path + "b"}) {
            const std::string statusKey = fileStatusKey(neighbour, 1000);
            for (const std::string& key :
                 {fileSha1Key(neighbour), blockHashKey(neighbour, 1000), statusKey,
                  jobGenerationKey(statusKey), jobLeaseKey(statusKey)}) {
                EXPECT_FALSE(isOwnKey(text, key)) << key;
            }
        }
        // After the text there must be exactly "_sha1", or "_" and digits, the latter optionally
        // followed by "_status", "_status_generation" or "_status_lease". A missing number, a
        // sign, a space, or a repeated or skipped part is refused.
        for (const char* lookalike : {"_", "__status", "_status", "_-1", "_+1", "_ 1", "_1 ",
                                      "_sha", "_sha1x", "_1_generation", "_1_lease",
                                      "_1_status_status", "_1_status_lease_lease", "_sha1_status"}) {
            EXPECT_FALSE(isOwnKey(text, text + lookalike)) << lookalike;
        }
        // The text must stand at the very start of the key; finding it further on is not enough.
        EXPECT_FALSE(isOwnKey(text, "/elsewhere" + sha1Key));
    }
}

// The fields the worker writes, read back; anything else names no block.
TEST(RedisKeys, BlockFieldsReadBackAsTheirIndexOnly) {
    for (std::int64_t index : {std::int64_t{0}, std::int64_t{7}, std::int64_t{12}, INT64_MAX}) {
        // The index is read back as unsigned, so the signed loop value is converted before
        // comparing.
        EXPECT_EQ(blockIndexOfField(blockField(index)), static_cast<std::uint64_t>(index));
    }
    EXPECT_EQ(blockIndexOfField("0"), 0u);
    EXPECT_EQ(blockIndexOfField("12"), 12u);
    // Above INT64_MAX but still within the unsigned 64-bit range, so it is accepted. The value of
    // twenty nines below exceeds that range and names no block.
    EXPECT_EQ(blockIndexOfField("9999999999999999999"), 9999999999999999999ULL);
    // Leading zeros are refused, so each index has exactly one spelling and "01" cannot stand for
    // the same block as "1".
    for (const char* field : {"", "01", "00", "+1", "-1", " 1", "1 ", "1e3", "0x1", "١",
                              "99999999999999999999"}) {
        EXPECT_EQ(blockIndexOfField(field), std::nullopt) << field;
    }
}

}  // namespace
}  // namespace kelm::server
