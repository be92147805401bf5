// The KEYS pattern of a changed file and the filter that keeps only its own keys.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelm-api/App/Metadata.hpp"

namespace kelm::server {
namespace {

TEST(InvalidationKeys, EscapesGlobCharactersInThePattern) {
    struct Case {
        std::string path;
        std::string pattern;
    };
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

TEST(InvalidationKeys, KeepsOnlyTheFilesOwnKeys) {
    const std::string prefix = "/d/a_";
    for (const char* own : {"/d/a_sha1", "/d/a_2097152", "/d/a_2097152_status", "/d/a_7",
                            "/d/a_7_status", "/d/a_0"}) {
        EXPECT_TRUE(isOwnKey(prefix, own)) << own;
    }
    for (const char* other : {
             "/d/a_b.iso_sha1",           // the keys of another file named a_b.iso
             "/d/a_b.iso_2097152",
             "/d/a_b.iso_2097152_status",
             "/d/a_5_sha1",               // a file named a_5
             "/d/a_5_2097152",
             "/d/a_5_2097152_status",
             "/d/a_sha1_sha1",            // a file named a_sha1
             "/d/a_",                     // the prefix alone
             "/d/a__status",
             "/d/a_status",
             "/d/a_-1",
             "/d/a_+1",
             "/d/a_ 1",
             "/d/a_1 ",
             "/d/a_sha",
             "/d/a_sha1x",
             "/d/ab_sha1",
             "/x/a_sha1",
         }) {
        EXPECT_FALSE(isOwnKey(prefix, other)) << other;
    }
}

}  // namespace
}  // namespace kelm::server
