/*
 * Tests the helpers that prepare a clip download. clip_folder resolves the application's cache
 * folder from an AppHandle, creates a windows subfolder inside it, and returns either that path or
 * an error string. new_clip_stem and output_template build the file name handed to the downloader.
 * to_json reports a finished clip as a path-and-size object. The folder is recreated whenever it
 * has gone missing, and files already in it are kept.
 */
#include "tools/clip_folder.hpp"

#include "support/support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <set>

namespace {

namespace fs = std::filesystem;
using namespace orvi;

// Only paths.cache_home is set and every other field keeps its default, so the cache-home value
// alone decides where clip_folder lands; an empty path makes resolution fail.
shell::AppHandle app_with_cache(const fs::path& cache_home) {
    shell::AppHandle app;
    app.paths.cache_home = cache_home;
    return app;
}

TEST(ClipFolder, CreatedUnderTheCacheFolderAndAgainAfterDeletion) {
    test::TempDir dir;
    const auto app = app_with_cache(dir / "cache");
    // Expected layout: the cache home, then the application's own folder, then windows.
    const fs::path expected = dir / "cache" / "online.velquin.desktop" / "windows";

    auto first = tools::clip_folder(app);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, expected);
    EXPECT_TRUE(fs::is_directory(expected));
    // A file placed in the folder lets the second call prove it reuses the folder rather than
    // emptying or recreating it.
    test::write_file(expected / "clip.mp4", "x");

    auto second = tools::clip_folder(app);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, expected);
    EXPECT_TRUE(fs::exists(expected / "clip.mp4"));

    // Deleting the folder between calls shows that clip_folder does not remember an earlier
    // answer: the third call has to create the directory again.
    fs::remove_all(expected);
    auto third = tools::clip_folder(app);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(fs::is_directory(expected));
}

TEST(ClipFolder, Failures) {
    test::TempDir dir;
    // A default AppPaths has no cache home either, so its app_cache_dir error is the exact text
    // clip_folder must return here.
    auto unresolved = tools::clip_folder(app_with_cache({}));
    ASSERT_FALSE(unresolved);
    // The resolver's own text comes through unchanged.
    EXPECT_EQ(unresolved.error(), shell::AppPaths{}.app_cache_dir().error());

    // A file where a parent folder should be.
    test::write_file(dir / "cache", "not a folder");
    // Creating folders below a regular file fails with ENOTDIR, and the expected text is that
    // code's system message, built the same way.
    auto blocked = tools::clip_folder(app_with_cache(dir / "cache"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), std::error_code(ENOTDIR, std::system_category()).message());
}

// Two hundred stems must each be sixteen lowercase hex characters and all distinct; a single
// repeat shrinks the set below 200.
TEST(ClipStem, SixteenLowercaseHexDigitsFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string stem = tools::new_clip_stem();
        EXPECT_EQ(stem.size(), 16u);
        EXPECT_EQ(stem.find_first_not_of("0123456789abcdef"), std::string::npos) << stem;
        seen.insert(stem);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// The template joins folder and stem and ends in .%(ext)s, a placeholder the downloader fills with
// the real extension.
TEST(ClipStem, OutputTemplate) {
    EXPECT_EQ(tools::output_template("/c/windows", "0123456789abcdef"),
              fs::path("/c/windows/0123456789abcdef.%(ext)s"));
}

// Each case fixes the exact text: key order path then size, quotes and backslashes in the path
// escaped, other bytes written through unchanged, and size as a bare number even at the largest
// 64-bit unsigned value.
TEST(ClipResult, PathThenSizeAsAnInteger) {
    const struct {
        tools::ClipResult clip;
        std::string_view json;
    } cases[] = {
        {{"/c/windows/0123456789abcdef.mp4", 1234},
         R"({"path":"/c/windows/0123456789abcdef.mp4","size":1234})"},
        {{"/c/w/\"q\"\\ \xC3\xA9 \xEF\xBF\xBD.mp4", 0},
         R"({"path":"/c/w/\"q\"\\ )" "\xC3\xA9 \xEF\xBF\xBD" R"(.mp4","size":0})"},
        {{"/x.mp4", 18446744073709551615ull}, R"({"path":"/x.mp4","size":18446744073709551615})"},
    };
    for (const auto& c : cases) {
        const std::string json = tools::to_json(c.clip);
        EXPECT_EQ(json, c.json);
        const auto v = boost::json::parse(json);
        // Parsing back confirms size is a JSON integer, not a string or double;
        // 18446744073709551615 only fits as uint64.
        EXPECT_TRUE(v.at("size").is_uint64() || v.at("size").is_int64());
    }
}

}  // namespace
