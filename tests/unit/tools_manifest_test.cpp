/*
 * Tests the tool manifest and its helpers. tool_manifest turns release settings into one row per
 * downloadable tool; each row carries a URL, a 64-hex-character pin, and either the archive
 * members to extract or the plain file name to save as. pins_text joins the pins into one text.
 * tool_set names the executables inside a tools folder. write_replacing writes bytes to a .part
 * sibling and then renames it over the target, optionally applying a given mode.
 */
#include "tools/tools.hpp"

#include "support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace orvi;

// Settings with a known release origin, so every expected URL below begins with it.
Settings release_settings() {
    Settings s;
    s.tool_release_origin = "https://releases.example";
    s.ffmpeg_builds_owner = "Owner";
    s.ffmpeg_builds_repo = "builds";
    return s;
}

// A pin is exactly 64 characters of lowercase hex; uppercase letters or any other length fail.
bool is_pin(const std::string& pin) {
    return pin.size() == 64 &&
           pin.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Rows come in a fixed order: ffmpeg, deno, yt-dlp. Archive rows leave file_name empty and list
// each member with the name it is saved as; the single-file row has no members and uses file_name
// instead.
TEST(ToolManifest, LinuxRowsInOrder) {
    const tools::ToolManifest m = tools::tool_manifest(release_settings());
    ASSERT_EQ(m.size(), 3u);

    // The archive's top folder name appears both in the URL and in the member path, so both are
    // built from this one string.
    const std::string ffmpeg_folder = "ffmpeg-n7.1.5-12-g1fdbca85aa-linux64-gpl-7.1";
    EXPECT_EQ(m[0].url,
              "https://releases.example/BtbN/FFmpeg-Builds/releases/download/"
              "autobuild-2026-07-31-14-10/" + ffmpeg_folder + ".tar.xz");
    ASSERT_EQ(m[0].archive_members.size(), 1u);
    EXPECT_EQ(m[0].archive_members[0].path_in_archive, ffmpeg_folder + "/bin/ffmpeg");
    EXPECT_EQ(m[0].archive_members[0].file_name, "ffmpeg");
    EXPECT_EQ(m[0].file_name, "");
    EXPECT_EQ(m[0].pin, "c1e6caf48923dd8e6bc5e54d51ba70c321175b8162ae9c414c392990e72f0e79");

    EXPECT_EQ(m[1].url,
              "https://releases.example/denoland/deno/releases/download/v2.9.8/"
              "deno-x86_64-unknown-linux-gnu.zip");
    ASSERT_EQ(m[1].archive_members.size(), 1u);
    EXPECT_EQ(m[1].archive_members[0].path_in_archive, "deno");
    EXPECT_EQ(m[1].archive_members[0].file_name, "deno");
    EXPECT_EQ(m[1].file_name, "");
    EXPECT_EQ(m[1].pin, "e890975bc2549807bbcc0b584ffafda72cc7c93349dd99c80483dd784f6c4609");

    EXPECT_EQ(m[2].url,
              "https://releases.example/yt-dlp/yt-dlp/releases/download/2026.11.23/yt-dlp_linux");
    EXPECT_TRUE(m[2].archive_members.empty());
    EXPECT_EQ(m[2].file_name, "yt-dlp");
    EXPECT_EQ(m[2].pin, "249ddb058234276bc449b9cd9492aad9f133bda5923c61a9e39983ae114ef17d");

    for (const auto& row : m) EXPECT_TRUE(is_pin(row.pin)) << row.url;
}

TEST(ToolManifest, PinsTextIsThePinsJoinedByLineFeeds) {
    const tools::ToolManifest m = tools::tool_manifest(release_settings());
    const std::string text = tools::pins_text(m);
    // Three 64-character pins plus two separators: 3 × 64 + 2 = 194, with no trailing line feed.
    EXPECT_EQ(text.size(), 194u);
    EXPECT_EQ(text, m[0].pin + "\n" + m[1].pin + "\n" + m[2].pin);
    EXPECT_NE(text.back(), '\n');

    tools::ToolManifest other = m;
    // An empty pin still takes its slot, giving two line feeds in a row so positions stay aligned
    // with rows; an empty manifest gives empty text.
    other[1].pin = "";
    EXPECT_EQ(tools::pins_text(other), m[0].pin + "\n\n" + m[2].pin);
    EXPECT_EQ(tools::pins_text({}), "");
}

// tool_set only joins fixed names onto the folder, and the folder here need not exist.
TEST(ToolManifest, ToolSetNamesTheExecutablesInTheFolder) {
    const tools::ToolSet t = tools::tool_set("/data/online.velquin.desktop/tools");
    EXPECT_EQ(t.dir, fs::path("/data/online.velquin.desktop/tools"));
    EXPECT_EQ(t.yt_dlp, fs::path("/data/online.velquin.desktop/tools/yt-dlp"));
    EXPECT_EQ(t.ffmpeg, fs::path("/data/online.velquin.desktop/tools/ffmpeg"));
    EXPECT_EQ(t.deno, fs::path("/data/online.velquin.desktop/tools/deno"));
}

// The .part name replaces the target's last extension if there is one: yt-dlp simply gains .part,
// while ffmpeg.exe and the .json name lose their extension first.
TEST(WriteReplacing, GoesThroughThePartSibling) {
    test::TempDir dir;
    const struct {
        std::string target;
        std::string part;
    } cases[] = {
        {"yt-dlp", "yt-dlp.part"},
        {"ffmpeg.exe", "ffmpeg.part"},
        {"info-dQw4w9WgXcQ.json", "info-dQw4w9WgXcQ.part"},
    };
    for (const auto& c : cases) {
        // A directory squatting on the ".part" name makes the write fail: proof of the name.
        fs::create_directory(dir / c.part);
        auto blocked = tools::write_replacing(dir / c.target, "x");
        ASSERT_FALSE(blocked) << c.target;
        EXPECT_FALSE(blocked.error().empty());
        // When the .part file cannot be written, the target is not created.
        EXPECT_FALSE(fs::exists(dir / c.target));
        fs::remove(dir / c.part);

        // A longer existing target must be fully replaced, with no tail of the old content left
        // over, and the .part file must be gone afterwards.
        test::write_file(dir / c.target, "old content that is longer");
        ASSERT_TRUE(tools::write_replacing(dir / c.target, "new")) << c.target;
        EXPECT_EQ(test::read_file(dir / c.target), "new");
        EXPECT_FALSE(fs::exists(dir / c.part));
    }
}

TEST(WriteReplacing, ExecutableModeAndFailedRenameLeavesThePart) {
    test::TempDir dir;
    // A left-over ".part" with other bits must not pass them on.
    test::write_file(dir / "deno.part", "stale");
    // The stale .part has mode 0600, yet the target must end up exactly 0755, so the requested
    // mode is applied rather than inherited from the reused file.
    fs::permissions(dir / "deno.part", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(tools::write_replacing(dir / "deno", "binary", fs::perms(0755)));
    struct stat st {};
    // stat reads the raw mode; masking with 07777 keeps the permission, setuid, setgid and sticky
    // bits and drops the file-type bits.
    ASSERT_EQ(::stat((dir / "deno").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // The target is a non-empty folder: the rename fails and the ".part" file stays.
    fs::create_directories(dir / "ffmpeg" / "inside");
    // The bytes reach the .part file before the rename is tried, so a failed rename leaves them
    // there and returns an error text.
    auto failed = tools::write_replacing(dir / "ffmpeg", "bytes", fs::perms(0755));
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
    EXPECT_EQ(test::read_file(dir / "ffmpeg.part"), "bytes");
}

}  // namespace
