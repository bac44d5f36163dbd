// The two gates in front of an upload: the file must lie in the clip folder, and the
// address must begin with the storage prefix.
#include "app/upload_window.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace orvi::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// root/
//   windows/            the clip folder
//     clip.mp4
//     notes.txt
//     sub/deep/part.mp4
//     away.mp4 -> ../outside.mp4
//     back.mp4 -> sub/deep/part.mp4
//     subdir-link -> ../elsewhere
//   windows2/clip.mp4   a sibling whose name begins with the folder's name
//   windows-old/clip.mp4
//   outside.mp4
//   elsewhere/inner.mp4
//   linked-folder -> windows
class UploadPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder / "sub" / "deep");
        fs::create_directories(root / "windows2");
        fs::create_directories(root / "windows-old");
        fs::create_directories(root / "elsewhere");
        for (auto p : {folder / "clip.mp4", folder / "notes.txt", folder / "sub/deep/part.mp4",
                       root / "windows2/clip.mp4", root / "windows-old/clip.mp4",
                       root / "outside.mp4", root / "elsewhere/inner.mp4"})
            write_file(p, "x");
        fs::create_symlink("../outside.mp4", folder / "away.mp4");
        fs::create_symlink("sub/deep/part.mp4", folder / "back.mp4");
        fs::create_symlink("../elsewhere", folder / "subdir-link");
        fs::create_directory_symlink("windows", root / "linked-folder");
    }

    TempDir dir;
    fs::path root = dir.path();
    fs::path folder = root / "windows";
};

TEST_F(UploadPathTest, AcceptsExactlyWhatResolvesIntoTheFolder) {
    struct Case {
        std::string path;  // relative to root
        bool passes;
    };
    const Case cases[] = {
        {"windows/clip.mp4", true},
        {"windows/notes.txt", true},  // name and extension are not looked at
        {"windows/sub/deep/part.mp4", true},
        {"windows/sub/../clip.mp4", true},
        {"windows/sub/deep/../../clip.mp4", true},
        {"elsewhere/../windows/clip.mp4", true},
        {"windows/./clip.mp4", true},
        {"windows/back.mp4", true},              // a link that stays inside
        {"linked-folder/clip.mp4", true},        // a link to the folder resolves into it
        {"windows", true},                       // the folder itself
        {"windows/", true},
        {"windows/away.mp4", false},             // a link pointing outside
        {"windows/subdir-link/inner.mp4", false},
        {"windows/../outside.mp4", false},       // text starts with the folder, ends outside
        {"windows/sub/../../outside.mp4", false},
        {"windows2/clip.mp4", false},            // shares the folder's name as a prefix
        {"windows-old/clip.mp4", false},
        {"outside.mp4", false},
        {"windows/missing.mp4", false},          // nothing to resolve
        {"windows/sub/missing/../../clip.mp4", false},
        {"", false},
        {std::string("windows/clip.mp4\0junk", 21), false},  // the system would stop at the NUL
    };
    for (const auto& c : cases) {
        fs::path p = c.path.empty() ? fs::path() : root / c.path;
        EXPECT_EQ(check_upload_path(p, folder), c.passes) << c.path;
    }
}

TEST_F(UploadPathTest, ComparesCanonicalFormsOfBothSides) {
    // The folder given through a link, or with dots, is resolved too.
    EXPECT_TRUE(check_upload_path(folder / "clip.mp4", root / "linked-folder"));
    EXPECT_TRUE(check_upload_path(root / "linked-folder/clip.mp4", root / "elsewhere/../windows"));
    EXPECT_FALSE(check_upload_path(root / "windows2/clip.mp4", root / "linked-folder"));
    // A folder that does not exist cannot be resolved, so nothing passes.
    EXPECT_FALSE(check_upload_path(folder / "clip.mp4", root / "gone"));
}

TEST_F(UploadPathTest, RelativePathsResolveAgainstTheWorkingFolder) {
    auto before = fs::current_path();
    fs::current_path(root / "elsewhere");
    bool inside = check_upload_path("../windows/clip.mp4", folder);
    bool outside = check_upload_path("inner.mp4", folder);
    fs::current_path(before);
    EXPECT_TRUE(inside);
    EXPECT_FALSE(outside);
}

TEST(UploadAddressTest, IsAByteForBytePrefixTest) {
    const std::string prefix = "https://storage.googleapis.com/";
    ASSERT_EQ(prefix.size(), 31u);
    struct Case {
        std::string url;
        bool passes;
    };
    const Case cases[] = {
        {"https://storage.googleapis.com/", true},  // the prefix alone
        {"https://storage.googleapis.com/bucket/clip.mp4?X-Goog-Signature=ab", true},
        {"https://storage.googleapis.com//x", true},
        {"https://storage.googleapis.com", false},  // shorter than the prefix
        {"", false},
        {"HTTPS://storage.googleapis.com/bucket/clip.mp4", false},
        {"https://Storage.googleapis.com/bucket/clip.mp4", false},
        {"https://STORAGE.GOOGLEAPIS.COM/bucket", false},
        {"http://storage.googleapis.com/bucket", false},
        {"https://storage.googleapis.com.evil.example/bucket", false},
        {"https://storage.googleapis.com:443/bucket", false},  // not normalised
        {" https://storage.googleapis.com/bucket", false},
        {"https://evil.example/https://storage.googleapis.com/", false},
        {std::string("https://storage.googleapis.com\0/", 32), false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_upload_address(c.url, prefix), c.passes) << c.url;
}

}  // namespace
}  // namespace orvi::app
