// The record of what content a block-digest hash's digests are of: its lines, and how a large
// file's record is judged against the identity a host sees now.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kelm-api/Config/ContentRecord.hpp"

namespace kelm::server {
namespace {

const FileIdentity mine{2049, 131, 110 * 1048576, 1'700'000'000'123456789, 1'700'000'001'000000000};

TEST(ContentRecord, LinesReadBackAndAreFoundOnlyWhole) {
    const std::string small = smallFileTag(std::string(40, 'a'));
    EXPECT_EQ(small, "sha1 " + std::string(40, 'a'));
    EXPECT_TRUE(isSmallFileRecord(small));

    const std::string line = hostEntry("host-a", mine);
    EXPECT_EQ(line, "id host-a 2049 131 115343360 1700000000123456789 1700000001000000000");
    EXPECT_FALSE(isSmallFileRecord(line));
    const std::string mixed = "id broken 1 2\n" + line + "\nsha1 x";
    const auto entries = hostEntries(mixed);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].host, "host-a");
    EXPECT_EQ(entries[0].identity, mine);
    EXPECT_EQ(entries[0].text, line);

    const std::string record = "id other 1 2 3 4 5\n" + line;
    EXPECT_TRUE(recordHolds(record, line));
    EXPECT_TRUE(recordHolds(record, "id other 1 2 3 4 5"));
    EXPECT_FALSE(recordHolds(record, "id other 1 2 3 4"));  // a line's start is no line
    EXPECT_FALSE(recordHolds(record, line.substr(1)));
    EXPECT_FALSE(recordHolds("", line));
}

TEST(ContentRecord, ALargeFilesRecordIsJudgedByHost) {
    FileIdentity touched = mine;
    touched.ctimeNs += 1;
    FileIdentity copied = mine;  // another host's copy: same size and mtime, its own inode
    copied.device = 7;
    copied.inode = 99;
    copied.ctimeNs = 5;
    FileIdentity other = copied;
    other.mtimeNs += 1'000'000'000;

    using V = LargeFileVerdict;
    struct Case {
        const char* name;
        std::string record;
        V::Kind kind;
    };
    const Case cases[] = {
        {"no record, or an empty one (another host is checking its copy)", "", V::unknown},
        {"its own line", hostEntry("me", mine), V::vouched},
        {"its own line among others'", hostEntry("b", other) + "\n" + hostEntry("me", mine),
         V::vouched},
        {"its own line of another identity", hostEntry("me", touched), V::changed},
        {"hashed while it was small", smallFileTag(std::string(40, 'a')), V::changed},
        {"another host's copy", hostEntry("b", copied), V::copy},
        {"another host's other file", hostEntry("b", other), V::otherContent},
        {"lines that do not read", "id b x y z\nid", V::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const V verdict = judgeLargeFile(c.record, "me", mine);
        EXPECT_EQ(verdict.kind, c.kind);
        if (c.kind == V::copy) {
            EXPECT_EQ(verdict.copyOf, hostEntry("b", copied));
        }
    }
}

TEST(ContentRecord, AHostIdNeverBreaksALine) {
    EXPECT_EQ(hostIdOf("web-1.example/abc:2"), "web-1.example/abc:2");
    EXPECT_EQ(hostIdOf("two words\nand more"), "two_words_and_more");
    const std::string own = hostIdOf(std::nullopt);
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(own.find_first_of(" \n"), std::string::npos);
    EXPECT_EQ(hostIdOf(""), own);  // empty: as if none were given
}

}  // namespace
}  // namespace kelm::server
