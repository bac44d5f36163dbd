/*
 * Tests for the SHA-256 helper and for MemoryArchive, which opens a zip or an xz-compressed tar
 * held in memory and reads single members by exact path. Archives are built in the tests by
 * support helpers, sometimes with a damaged CRC or compression method. Each read returns either
 * the bytes or a MemberError. Its kind separates lookup failures (absent, encrypted, unsupported
 * method) from read failures such as a CRC mismatch. open itself fails with a non-empty text on
 * empty, foreign or truncated input.
 */
#include "tools/archive.hpp"
#include "tools/digest.hpp"

#include "support/tools_archives.hpp"

#include <gtest/gtest.h>

namespace {

using orvi::test::ArchiveFile;
using orvi::test::make_tar_xz;
using orvi::test::make_zip;
using orvi::test::random_bytes;
using orvi::tools::MemoryArchive;
using Kind = MemoryArchive::MemberError::Kind;

// Repeats a numbered text line until there are at least n bytes, then cuts to exactly n. This
// gives data that Deflate shrinks well, and the running number keeps the lines from being
// identical.
std::string compressible(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "deno runtime payload " + std::to_string(s.size()) + "\n";
    s.resize(n);
    return s;
}

// Well-known SHA-256 test vectors. They include the empty input, and one million 'a' bytes, which
// spans many blocks.
TEST(Sha256, KnownDigests) {
    const struct {
        std::string in;
        std::string_view hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(orvi::tools::sha256_hex(c.in), c.hex);
}

// The fixture builds one zip with a directory entry, a large Deflate member mixing compressible
// text and random bytes, two stored members and an empty one. bin/deno shares its file name with
// the top-level member, so a lookup by base name would return the wrong content.
class ZipArchive : public ::testing::Test {
protected:
    const std::string deno = compressible(300'000) + random_bytes(50'000, 1);
    const std::string license = "MIT License\n";
    const std::string nested = random_bytes(4096, 2);
    const std::string zip = make_zip({
        {.path = "bin/", .directory = true},
        {.path = "deno", .content = deno},
        {.path = "LICENSE.md", .content = license, .stored = true},
        {.path = "bin/deno", .content = nested, .stored = true},
        {.path = "empty", .content = ""},
    });
};

TEST_F(ZipArchive, ReadsDeflateAndStoredMembersByExactPath) {
    auto archive = MemoryArchive::open(zip);
    ASSERT_TRUE(archive) << archive.error();
    const struct {
        std::string_view path;
        const std::string* content;
    } cases[] = {{"deno", &deno}, {"LICENSE.md", &license}, {"bin/deno", &nested}};
    for (const auto& c : cases) {
        auto member = archive->read_member(c.path);
        ASSERT_TRUE(member) << c.path << ": " << member.error().text;
        EXPECT_EQ(*member, *c.content) << c.path;
    }
    auto empty = archive->read_member("empty");
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_EQ(*empty, "");
}

TEST_F(ZipArchive, LookupIsExact) {
    auto archive = MemoryArchive::open(zip);
    ASSERT_TRUE(archive);
    // None of these near misses may match: a leading "./", a case change, a prefix, a leading or
    // trailing slash, a backslash separator, or the empty path. Each one must fail as a lookup
    // with the plain not-found text.
    for (std::string_view path : {"./deno", "DENO", "den", "deno/", "/deno", "bin\\deno",
                                  "license.md", ""}) {
        auto member = archive->read_member(path);
        ASSERT_FALSE(member) << path;
        EXPECT_EQ(member.error().kind, Kind::lookup) << path;
        EXPECT_EQ(member.error().text, "file not found in archive") << path;
    }
}

// The loop covers one Deflate member and one stored member. Comparing content's address picks the
// path to read, and after the failed read the same archive must still serve other members.
TEST_F(ZipArchive, WrongCrcFailsTheRead) {
    // Both a Deflate and a stored member: the data inflates fine, only the check fails.
    for (const std::string* content : {&deno, &nested}) {
        const std::string bad = orvi::test::with_wrong_crc(zip, *content);
        auto archive = MemoryArchive::open(bad);
        ASSERT_TRUE(archive) << archive.error();
        auto member = archive->read_member(content == &deno ? "deno" : "bin/deno");
        ASSERT_FALSE(member);
        EXPECT_EQ(member.error().kind, Kind::read);
        EXPECT_NE(member.error().text.find("CRC"), std::string::npos) << member.error().text;
        // The other members still read.
        EXPECT_TRUE(archive->read_member("LICENSE.md"));
    }
}

// An encrypted member is refused at lookup, with a non-empty text that differs from the plain
// not-found message.
TEST(Archive, EncryptedMemberFailsItsLookup) {
    const std::string zip = make_zip({{.path = "deno", .content = "secret payload"}}, "pw");
    auto archive = MemoryArchive::open(zip);
    ASSERT_TRUE(archive) << archive.error();
    auto member = archive->read_member("deno");
    ASSERT_FALSE(member);
    EXPECT_EQ(member.error().kind, Kind::lookup);
    EXPECT_FALSE(member.error().text.empty());
    EXPECT_EQ(member.error().text.find("not found"), std::string::npos) << member.error().text;
}

TEST(Archive, UnsupportedCompressionMethodFailsItsLookup) {
    // 9 is Deflate64, which the reader cannot decode.
    const std::string zip = orvi::test::with_compression_method(
        make_zip({{.path = "deno", .content = "payload", .stored = true}}), 9);
    auto archive = MemoryArchive::open(zip);
    ASSERT_TRUE(archive) << archive.error();
    auto member = archive->read_member("deno");
    ASSERT_FALSE(member);
    EXPECT_EQ(member.error().kind, Kind::lookup) << member.error().text;
    EXPECT_NE(member.error().text.find("compression method"), std::string::npos)
        << member.error().text;
}

// Tar member paths keep their top folder, so only the full path finds the member, and the shorter
// bin/ path is a lookup failure.
TEST(Archive, ReadsTarXzMembers) {
    const std::string ffmpeg = random_bytes(200'000, 3);
    const std::string tar = make_tar_xz({
        {.path = "ffmpeg-n7/", .directory = true},
        {.path = "ffmpeg-n7/LICENSE.txt", .content = "GPL\n"},
        {.path = "ffmpeg-n7/bin/ffprobe", .content = random_bytes(1000, 4)},
        {.path = "ffmpeg-n7/bin/ffmpeg", .content = ffmpeg},
    });
    auto archive = MemoryArchive::open(tar);
    ASSERT_TRUE(archive) << archive.error();
    auto member = archive->read_member("ffmpeg-n7/bin/ffmpeg");
    ASSERT_TRUE(member) << member.error().text;
    EXPECT_EQ(*member, ffmpeg);
    auto missing = archive->read_member("bin/ffmpeg");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::lookup);
}

TEST(Archive, DamagedOrForeignBytes) {
    EXPECT_FALSE(MemoryArchive::open("this is not an archive at all, just some text"));
    auto none = MemoryArchive::open("");
    ASSERT_FALSE(none);
    EXPECT_FALSE(none.error().empty());

    // Truncated archives: whatever step notices it, it fails with the reader's text.
    const std::string big = random_bytes(100'000, 5);
    const std::string zip = make_zip({{.path = "deno", .content = big}});
    const std::string tar = make_tar_xz({{.path = "x/bin/ffmpeg", .content = big}});
    const struct {
        std::string bytes;
        std::string_view member;
    } cases[] = {{zip.substr(0, zip.size() / 2), "deno"},
                 {tar.substr(0, tar.size() / 2), "x/bin/ffmpeg"}};
    // After truncation to half size, the damage may be caught by open or only by read_member.
    // Either is accepted, but whichever step fails must give a non-empty text.
    for (const auto& c : cases) {
        auto archive = MemoryArchive::open(c.bytes);
        if (!archive) {
            EXPECT_FALSE(archive.error().empty());
            continue;
        }
        auto member = archive->read_member(c.member);
        ASSERT_FALSE(member) << c.member;
        EXPECT_FALSE(member.error().text.empty());
    }
}

}  // namespace
