// The record of what content a block-digest hash's digests are of: its lines, how a large
// file's record is judged against the identity a host sees now, and the words that name a host.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kelm-api/Config/ContentRecord.hpp"
#include "tests/support/Process.hpp"

namespace kelm::server {
namespace {

const FileIdentity mine{2049, 131, 110 * 1048576, 1'700'000'000'123456789, 1'700'000'001'000000000};

TEST(ContentRecord, LinesReadBackAndAreFoundOnlyWhole) {
    const std::string small = smallFileTag(std::string(40, 'a'));
    EXPECT_EQ(small, "sha1 " + std::string(40, 'a'));
    EXPECT_TRUE(isSmallFileRecord(small));

    const std::string line = hostEntry("host-a", "m1", mine);
    EXPECT_EQ(line, "id host-a 2049 131 115343360 1700000000123456789 1700000001000000000 m1");
    EXPECT_FALSE(isSmallFileRecord(line));
    // A host that knows no machine id writes the line as versions before machine ids did.
    const std::string older = hostEntry("host-b", "", mine);
    EXPECT_EQ(older, "id host-b 2049 131 115343360 1700000000123456789 1700000001000000000");
    const std::string mixed =
        "id broken 1 2\n" + line + "\nsha1 x\n" + older + "\nid c 1 2 3 4 5 m 6\nid c 1 2 3 4 5 ";
    const auto entries = hostEntries(mixed);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].host, "host-a");
    EXPECT_EQ(entries[0].machine, "m1");
    EXPECT_EQ(entries[0].identity, mine);
    EXPECT_EQ(entries[0].text, line);
    EXPECT_EQ(entries[1].host, "host-b");
    EXPECT_EQ(entries[1].machine, "");
    EXPECT_EQ(entries[1].identity, mine);
    EXPECT_EQ(entries[2].text, "id c 1 2 3 4 5 ");  // a trailing blank names no machine

    const std::string record = "id other 1 2 3 4 5\n" + line;
    EXPECT_TRUE(recordHolds(record, line));
    EXPECT_TRUE(recordHolds(record, "id other 1 2 3 4 5"));
    EXPECT_FALSE(recordHolds(record, "id other 1 2 3 4"));  // a line's start is no line
    EXPECT_FALSE(recordHolds(record, line.substr(1)));
    EXPECT_FALSE(recordHolds(record, hostEntry("host-a", "", mine)));  // nor one without its machine
    EXPECT_FALSE(recordHolds("", line));
}

// Host "me" on machine "m1" (or on a machine it knows no id of) judges the record of the file it
// sees as `mine`. Lines of "me" on "m1" or on an unknown machine are its own; any other line may
// vouch without hashing only for the identity it names whole, or, when it is plainly of another
// machine and of another device or inode, for a file of the same size and modification time.
TEST(ContentRecord, ALargeFilesRecordIsJudgedByHostAndMachine) {
    FileIdentity touched = mine;  // written in place, its size and modification time kept
    touched.ctimeNs += 1;
    FileIdentity replaced = mine;  // another file of this machine, or renamed over it, same times
    replaced.inode = 132;
    replaced.ctimeNs += 7;
    FileIdentity copied = mine;  // a copy on another machine: same size and mtime, its own inode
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
        std::string_view machine = "m1";  // the judge's machine id
    };
    const std::string stillSmall = smallFileTag(std::string(40, 'a'));
    const Case cases[] = {
        {"no record, or an empty one (another host is checking its copy)", "", V::unknown},
        {"lines that do not read", "id b x y z\nid", V::unknown},
        {"hashed while it was small", stillSmall, V::changed},

        {"its own line", hostEntry("me", "m1", mine), V::vouched},
        {"its own line among others'", hostEntry("b", "m2", other) + "\n" + hostEntry("me", "m1", mine),
         V::vouched},
        {"its own line of another identity", hostEntry("me", "m1", touched), V::changed},
        {"its own line from before machine ids, the same identity", hostEntry("me", "", mine),
         V::copy},
        {"its own line from before machine ids, another identity", hostEntry("me", "", touched),
         V::changed},
        {"its own line, written knowing no machine, seen knowing none", hostEntry("me", "", mine),
         V::vouched, ""},
        {"its own id's line of another identity, seen knowing no machine",
         hostEntry("me", "m2", touched), V::changed, ""},

        // Another machine that has the same host id: never an invalidation, which would loop.
        {"its host id on another machine, a copy", hostEntry("me", "m2", copied), V::copy},
        {"its host id on another machine, another file", hostEntry("me", "m2", other),
         V::otherContent},

        // Another host id on this machine (KELM_HOST_ID changed, a new host name): this file.
        {"another id of this machine, this very identity", hostEntry("b", "m1", mine), V::copy},
        {"another id of this machine, the file written in place since",
         hostEntry("b", "m1", touched), V::otherContent},
        {"another id of this machine, a file of the same size and mtime",
         hostEntry("b", "m1", replaced), V::otherContent},
        {"another id of this machine, a copy elsewhere", hostEntry("b", "m1", copied),
         V::otherContent},
        {"another id, its machine unknown (an older line), a copy", hostEntry("b", "", copied),
         V::otherContent},
        {"another id, its machine unknown, this very identity", hostEntry("b", "", mine), V::copy},
        {"another machine's copy, seen knowing no machine", hostEntry("b", "m2", copied),
         V::otherContent, ""},

        // Another machine.
        {"another machine's copy", hostEntry("b", "m2", copied), V::copy},
        {"another machine's line of this device and inode, another change time (a disk clone)",
         hostEntry("b", "m2", touched), V::otherContent},
        {"another machine's other file", hostEntry("b", "m2", other), V::otherContent},
        {"another machine's copy after one of this machine that is not",
         hostEntry("c", "m1", touched) + "\n" + hostEntry("b", "m2", copied), V::copy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const V verdict = judgeLargeFile(c.record, "me", c.machine, mine);
        EXPECT_EQ(verdict.kind, c.kind);
        if (c.kind == V::copy) {
            // The line it copies is one of the record's, and not this host's tag.
            EXPECT_TRUE(recordHolds(c.record, verdict.copyOf)) << verdict.copyOf;
            EXPECT_NE(verdict.copyOf, hostEntry("me", c.machine, mine));
        }
    }
}

// Distinct ids stay distinct words; words of kept characters only are as they were; no blank
// or line feed reaches a line.
TEST(ContentRecord, HostIdsThatDifferStayDistinct) {
    struct Case {
        std::string text;
        std::string word;
    };
    const Case cases[] = {
        {"web-1.example/abc:2_x", "web-1.example/abc:2_x"},
        {"a+b", "a%2Bb"},
        {"a_b", "a_b"},
        {"caf\xc3\xa9", "caf%C3%A9"},  // café
        {"caf\xc3\xa8", "caf%C3%A8"},  // cafè
        {"caf__", "caf__"},
        {"a%2Bb", "a%252Bb"},
        {"two words\nand more", "two%20words%0Aand%20more"},
        {std::string("nul\0byte", 8), "nul%00byte"},
        {"\x7f\xff", "%7F%FF"},
        {"", ""},
    };
    std::set<std::string> words;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(recordWord(c.text), c.word);
        EXPECT_TRUE(words.insert(recordWord(c.text)).second) << "two texts, one word";
        EXPECT_EQ(recordWord(c.text).find_first_of(" \n\r\t"), std::string::npos);
        if (!c.text.empty()) {
            EXPECT_EQ(hostIdOf(c.text, "m1"), c.word);
        }
    }

    // Without a configured id (or with an empty one): the host's name and the machine id.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(hostIdOf(std::nullopt, "m1"), recordWord(name) + "/m1");
    EXPECT_EQ(hostIdOf("", "m1"), hostIdOf(std::nullopt, "m1"));
    EXPECT_EQ(hostIdOf(std::nullopt, ""), std::string(name).empty() ? "localhost" : recordWord(name));
}

TEST(ContentRecord, TheMachineIdIsTheFirstLineOfItsFileAsARecordWord) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no such file
        std::string machineId;
    };
    const Case cases[] = {
        {"a machine id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
        {"only its first line counts", "abc\ndef\n", "abc"},
        {"odd bytes", "a b%\n", "a%20b%25"},
        {"an empty file", "", ""},
        {"an empty first line", "\nabc\n", ""},
        {"no file", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/" + c.name;
        if (c.content) dir.write(c.name, *c.content);
        EXPECT_EQ(machineIdOf(path.c_str()), c.machineId);
    }
}

}  // namespace
}  // namespace kelm::server
