// upload_window against real local servers: what the storage service receives, how its
// answers are judged, and which files are deleted or left alone.
#include "app/upload_window.hpp"
#include "support/local_server.hpp"
#include "support/raw_server.hpp"
#include "support/support.hpp"
#include "tools/clip_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace orvi::app {
namespace {

namespace fs = std::filesystem;
using test::LocalServer;
using test::TempDir;

// A copy of one PUT the storage server received, kept so the tests can inspect it after the
// handler has returned.
struct ReceivedPut {
    std::string method;
    std::string target;
    httplib::Headers headers;
    std::string body;
};

class UploadWindowTest : public ::testing::Test {
protected:
    UploadWindowTest() {
        app.paths.data_home = dir / "data";
        app.paths.cache_home = dir / "cache";
        // Every PUT is answered with answer_status, whatever its path. Recording happens under the
        // mutex because the handler runs on the server thread while the test reads through
        // requests().
        server.server().Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                received.push_back({req.method, req.target, req.headers, req.body});
            }
            res.status = answer_status;
        });
        server.start();
        // The prefix is the origin plus "/", so every server.url(...) address passes
        // upload_window's address check.
        app.settings.storage_upload_prefix = server.origin() + "/";
        // value() throws if clip_folder fails, so the fixture fails at construction rather than in
        // a test.
        folder = tools::clip_folder(app).value();
    }

    fs::path clip(std::string_view name, std::string_view content) {
        fs::path p = folder / name;
        test::write_file(p, content);
        return p;
    }

    // Runs upload_window to completion and returns its result.
    std::expected<void, std::string> upload(const fs::path& path, const std::string& url) {
        return test::run_task(upload_window(app, path.string(), url));
    }

    // Returns a copy taken under the lock, so later pushes by the handler do not change what the
    // test is looking at.
    std::vector<ReceivedPut> requests() {
        std::lock_guard lock(mutex);
        return received;
    }

    TempDir dir;
    shell::AppHandle app;
    fs::path folder;
    std::atomic<int> answer_status{200};
    std::mutex mutex;
    std::vector<ReceivedPut> received;
    LocalServer server;  // last: it stops before the state its handlers touch goes
};

TEST_F(UploadWindowTest, JudgesTheStatusAndDeletesTheFileEitherWay) {
    struct Case {
        int status;
        std::optional<std::string> error;  // nullopt: success
    };
    const Case cases[] = {
        {200, std::nullopt},
        {201, std::nullopt},
        {204, std::nullopt},
        {400, "Upload failed (400 Bad Request)."},
        {403, "Upload failed (403 Forbidden)."},
        {500, "Upload failed (500 Internal Server Error)."},
        {302, "Upload failed (302 Found)."},  // nothing is followed for a PUT
    };
    // The seed changes both size and content for each case: the 200 case sends 100'001 bytes from
    // seed 1, the 201 case 100'002 bytes from seed 2. A body left over from an earlier case
    // therefore cannot match.
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        answer_status = c.status;
        std::string content = test::random_bytes(100'000 + seed, seed);
        fs::path p = clip("clip-" + std::to_string(c.status) + ".mp4", content);
        // The query holds a percent-escaped slash and two parameters. The target check below shows
        // they are sent byte for byte, not decoded or re-encoded.
        std::string url = server.url("/bucket/" + std::to_string(c.status) + ".mp4?sig=a%2Fb&x=1");
        auto before = requests().size();

        auto result = upload(p, url);

        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error();
        }
        // The file is deleted after a success and after every error status alike.
        EXPECT_FALSE(fs::exists(p));
        auto got = requests();
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().method, "PUT");
        EXPECT_EQ(got.back().target, "/bucket/" + std::to_string(c.status) + ".mp4?sig=a%2Fb&x=1");
        EXPECT_EQ(got.back().body, content);
        ++seed;
    }
}

TEST_F(UploadWindowTest, SendsTheBytesWithAnnouncedLengthAndNoUserAgent) {
    // Not a multiple of the read size, and several client buffers long.
    std::string content = test::random_bytes(3 * 1024 * 1024 + 4095, 7);
    // Reached through ".." back into the folder; name and extension don't matter.
    fs::create_directories(folder / "sub");
    clip("a.webm", content);

    // The path reaches the file through sub/.. and is still accepted, so the containment check
    // looks past the ".." component.
    auto result = upload(folder / "sub" / ".." / "a.webm", server.url("/b/a.webm"));
    ASSERT_TRUE(result.has_value()) << result.error();

    auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    const auto& h = got[0].headers;
    auto header = [&](const char* name) {
        auto it = h.find(name);
        return it == h.end() ? std::optional<std::string>() : it->second;
    };
    EXPECT_EQ(header("Content-Length"), std::to_string(content.size()));
    // Content-Type is video/mp4 even for a .webm name, and it is sent only once.
    EXPECT_EQ(header("Content-Type"), "video/mp4");
    EXPECT_EQ(h.count("Content-Type"), 1u);
    EXPECT_EQ(header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(header("User-Agent"), std::nullopt);
    EXPECT_EQ(header("Accept"), "*/*");
    // EXPECT_TRUE with == is used instead of EXPECT_EQ, so a failure does not print two bodies of
    // about 3 MiB each.
    EXPECT_TRUE(got[0].body == content);
    EXPECT_FALSE(fs::exists(folder / "a.webm"));
}

TEST_F(UploadWindowTest, AnEmptyFileIsSentWithLengthZero) {
    fs::path p = clip("empty.mp4", "");
    auto result = upload(p, server.url("/empty.mp4"));
    ASSERT_TRUE(result.has_value()) << result.error();
    auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    // An empty file still announces a length of 0 rather than leaving the length out or switching
    // to chunked encoding.
    EXPECT_EQ(got[0].headers.find("Content-Length")->second, "0");
    EXPECT_EQ(got[0].headers.count("Transfer-Encoding"), 0u);
    EXPECT_EQ(got[0].body, "");
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(UploadWindowTest, TransportFailuresAreReportedAndTheFileIsStillDeleted) {
    // Accepts, reads the request head, then closes without answering.
    test::RawServer closing([](int fd) { test::read_request_head(fd); });
    // A port that was just free: nothing listens there.
    const int dead_port = test::closed_port();
    struct Case {
        std::string name;
        std::string prefix;
        std::string url;
    };
    const Case cases[] = {
        {"server closes the connection", closing.origin() + "/", closing.origin() + "/x.mp4"},
        {"connection refused", "http://127.0.0.1:" + std::to_string(dead_port) + "/",
         "http://127.0.0.1:" + std::to_string(dead_port) + "/x.mp4"},
        {"address the client cannot use", "nosuchscheme://", "nosuchscheme://host/x.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix is set to each case's origin, so the address check passes and the failure
        // comes from the transport itself.
        app.settings.storage_upload_prefix = c.prefix;
        fs::path p = clip("t.mp4", test::random_bytes(200'000, 3));
        auto result = upload(p, c.url);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with("Upload failed: ")) << result.error();
        // The client's description names the address it failed on.
        EXPECT_NE(result.error().find("for url (" + c.url + ")"), std::string::npos) << result.error();
        EXPECT_FALSE(fs::exists(p));
    }
    // At least one accepted connection shows the first case got as far as the network rather than
    // being stopped earlier.
    EXPECT_GE(closing.connections(), 1);
    // The local storage server saw nothing, because every case sent its upload to another address.
    EXPECT_TRUE(requests().empty());
}

// Refused cases: a link inside the clip folder that points outside it, two sibling folders whose
// names begin with the clip folder's name, a ".." path into one of those siblings, and a missing
// file.
TEST_F(UploadWindowTest, FilesOutsideTheClipFolderAreRefusedAndLeftAlone) {
    fs::path root = dir / "cache" / shell::APP_IDENTIFIER;
    fs::path outside = dir / "outside.mp4";
    test::write_file(outside, "outside");
    fs::create_symlink(outside, folder / "link.mp4");
    // The sibling's name is the clip folder's name plus "2". A check comparing bare string
    // prefixes, without a separator, would take it as inside.
    fs::path sibling = root / (folder.filename().string() + "2");
    fs::create_directories(sibling);
    test::write_file(sibling / "clip.mp4", "sibling");
    fs::path sibling_dash = root / (folder.filename().string() + "-old");
    fs::create_directories(sibling_dash);
    test::write_file(sibling_dash / "clip.mp4", "sibling-old");

    struct Case {
        fs::path path;
        fs::path untouched;  // the file the path names, which must survive
        std::string content;
    };
    const Case cases[] = {
        {folder / "link.mp4", outside, "outside"},
        {sibling / "clip.mp4", sibling / "clip.mp4", "sibling"},
        {sibling_dash / "clip.mp4", sibling_dash / "clip.mp4", "sibling-old"},
        {folder / ".." / "windows2" / "clip.mp4", sibling / "clip.mp4", "sibling"},
        {folder / "missing.mp4", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto result = upload(c.path, server.url("/x.mp4"));
        ASSERT_FALSE(result.has_value());
        // A missing file gets the same message as a file outside the folder.
        EXPECT_EQ(result.error(), "That file isn't one orvi downloaded.");
        if (!c.untouched.empty()) {
            EXPECT_EQ(test::read_file(c.untouched), c.content);
        }
    }
    // The link entry itself survives, not just the file it points to.
    EXPECT_TRUE(fs::is_symlink(folder / "link.mp4"));
    EXPECT_TRUE(requests().empty());
}

TEST_F(UploadWindowTest, TheAddressMustBeginWithThePrefixExactly) {
    fs::path p = clip("keep.mp4", "keep");
    std::string origin = server.origin();  // http://127.0.0.1:PORT
    // Cases: an upper-case scheme, so the comparison is case-sensitive; the origin followed by
    // "x.mp4", which lacks the prefix's final slash; the bare origin, shorter than the prefix; and
    // localhost, which reaches the same server under another host spelling.
    for (const std::string& url : {"HTTP" + origin.substr(4) + "/x.mp4",
                                  origin + "x.mp4" /* no slash: shorter match */,
                                  origin, "http://localhost:" + std::to_string(server.port()) + "/x"}) {
        SCOPED_TRACE(url);
        auto result = upload(p, url);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Unexpected upload address.");
        // An address refused this way leaves the file in place, unlike a transport failure, which
        // deletes it.
        EXPECT_EQ(test::read_file(p), "keep");
    }
    EXPECT_TRUE(requests().empty());

    // The prefix alone is a usable address.
    auto result = upload(p, origin + "/");
    EXPECT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(UploadWindowTest, ThePathIsTestedBeforeTheAddress) {
    fs::path outside = dir / "elsewhere.mp4";
    test::write_file(outside, "x");
    // Both the path and the address are wrong here. The path's message is the one returned, so the
    // path is tested first.
    auto result = upload(outside, "HTTPS://nowhere.invalid/");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "That file isn't one orvi downloaded.");
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(UploadWindowTest, TheClipFolderItselfPassesTheTestButCannotBeSent) {
    // The folder counts as inside itself. The failure only comes when it is opened for reading,
    // and the operating system's text becomes the whole message.
    auto result = upload(folder, server.url("/folder"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Is a directory (os error 21)");
    // The folder itself is not removed by the failed attempt.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(requests().empty());
}

TEST_F(UploadWindowTest, ANamedPipeInTheFolderDoesNotHoldTheCall) {
    // Nobody writes to it: opening it must not wait for a writer.
    const fs::path pipe = folder / "pipe.mp4";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The call is expected to succeed and remove the pipe, so reading it ends without any writer
    // ever opening it.
    auto result = upload(pipe, server.url("/pipe"));
    EXPECT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(pipe)));
}

TEST_F(UploadWindowTest, AClipFolderThatCannotBeResolvedGivesItsMessage) {
    fs::path p = clip("c.mp4", "c");
    // A copy of the app with an empty cache home. clip_folder fails on it, and upload_window must
    // return that same message unchanged and leave the file alone.
    shell::AppHandle broken = app;
    broken.paths.cache_home.clear();
    auto expected_message = tools::clip_folder(broken);
    ASSERT_FALSE(expected_message.has_value());
    auto result = test::run_task(upload_window(broken, p.string(), server.url("/c.mp4")));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), expected_message.error());
    EXPECT_TRUE(fs::exists(p));
}

}  // namespace
}  // namespace orvi::app
