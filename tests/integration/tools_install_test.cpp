// ensure_tools against a local release server that serves real archives.
#include "runtime/http.hpp"
#include "tools/archive.hpp"
#include "tools/digest.hpp"
#include "tools/tools.hpp"

#include "support/local_server.hpp"
#include "support/raw_server.hpp"
#include "support/support.hpp"
#include "support/tools_archives.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace orvi;
using test::ArchiveFile;

// Serves release files by path and counts every request it answers.
class ReleaseServer {
public:
    // One handler answers GET on every path, and it is installed before start().
    explicit ReleaseServer(test::LocalServer::Scheme scheme = test::LocalServer::Scheme::http)
        : server_(scheme) {
        server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res);
        });
        server_.start();
    }

    // Replaces any earlier bytes at the same path. The lock is needed because answer() runs on the
    // server's threads while the test thread calls these setters.
    void put(const std::string& path, std::string bytes) {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(bytes);
    }
    // Status 0 serves the file again.
    void fail_with(const std::string& path, int status) {
        std::lock_guard lock(mutex_);
        if (status == 0) {
            statuses_.erase(path);
        } else {
            statuses_[path] = status;
        }
    }
    // The mark is never removed, so every later request for the path is cut short.
    void cut_body(const std::string& path) {
        std::lock_guard lock(mutex_);
        cut_.insert(path);
    }
    void redirect(const std::string& from, const std::string& to) {
        std::lock_guard lock(mutex_);
        redirects_[from] = to;
    }
    // The delay is served after the response is prepared and outside the lock, so overlapping
    // requests sleep side by side rather than one after another.
    void delay_each(std::chrono::milliseconds d) {
        std::lock_guard lock(mutex_);
        delay_ = d;
    }
    int requests(const std::string& path) {
        std::lock_guard lock(mutex_);
        // An unseen path reads as 0. It also leaves a zero entry behind, which does not change
        // total_requests().
        return counts_[path];
    }
    int total_requests() {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& [p, c] : counts_) n += c;
        return n;
    }
    std::string url(const std::string& path) const { return server_.url(path); }
    const fs::path& ca_file() const { return server_.ca_file(); }

private:
    // Counting comes first, so redirects, error statuses and 404s all count. A download reached
    // through a redirect therefore counts once at the source path and once at the target.
    void answer(const httplib::Request& req, httplib::Response& res) {
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(mutex_);
            ++counts_[req.path];
            delay = delay_;
            if (auto r = redirects_.find(req.path); r != redirects_.end()) {
                res.set_redirect(r->second, 302);
                return;
            }
            if (auto s = statuses_.find(req.path); s != statuses_.end()) {
                res.status = s->second;
                res.set_content("no such release", "text/plain");
                return;
            }
            auto f = files_.find(req.path);
            if (f == files_.end()) {
                res.status = 404;
                return;
            }
            // The body is copied into a shared string because the content provider runs after this
            // handler has returned and the lock is released. The provider must not read files_
            // while another thread may be replacing it.
            auto bytes = std::make_shared<std::string>(f->second);
            if (cut_.contains(req.path)) {
                // Promise the whole file, send half of it, then drop the connection.
                const std::size_t half = bytes->size() / 2;
                res.set_content_provider(
                    bytes->size(), "application/octet-stream",
                    [bytes, half](std::size_t offset, std::size_t length,
                                  httplib::DataSink& sink) {
                        // Example: for 1000 bytes, 1000 are promised and half is 500. Chunks are
                        // clipped to end at offset 500, and the first call at or past 500 returns
                        // false, which makes httplib drop the connection.
                        if (offset >= half) return false;
                        sink.write(bytes->data() + offset, std::min(length, half - offset));
                        return true;
                    });
            } else {
                res.set_content(*bytes, "application/octet-stream");
            }
        }
        // Sleeping after the lock is released keeps the other handlers and the test thread's
        // setters from being blocked by the delay.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
    }

    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<std::string, int> statuses_;
    std::map<std::string, std::string> redirects_;
    std::set<std::string> cut_;
    std::map<std::string, int> counts_;
    std::chrono::milliseconds delay_{0};
    test::LocalServer server_;  // last: it stops before the state its handlers touch goes
};

// These paths key the server's files and its request counts, and the manifest URLs are built from
// them.
constexpr const char* FFMPEG_PATH = "/BtbN/releases/ffmpeg-test-linux64.tar.xz";
constexpr const char* DENO_PATH = "/denoland/releases/deno-x86_64-unknown-linux-gnu.zip";
constexpr const char* YTDLP_PATH = "/yt-dlp/releases/yt-dlp_linux";

class EnsureTools : public ::testing::Test {
protected:
    EnsureTools() : EnsureTools(test::LocalServer::Scheme::http) {}
    // tools_dir is where the tests expect ensure_tools to install, under the data home, and
    // expect_installed compares against it. Deno goes through serve_deno so that its pin matches
    // the bytes served.
    explicit EnsureTools(test::LocalServer::Scheme scheme) : release(scheme) {
        app.paths.data_home = dir / "data";
        app.paths.cache_home = dir / "cache";
        tools_dir = dir / "data" / "online.velquin.desktop" / "tools";
        serve_deno(deno_zip);
        release.put(FFMPEG_PATH, ffmpeg_tar);
        release.put(YTDLP_PATH, ytdlp);
    }

    // The Deno row serves these bytes, pinned to their digest.
    void serve_deno(std::string bytes) {
        // The pin is recomputed whenever the bytes change. Swapped Deno archives therefore pass
        // the digest check, and any failure comes from reading the archive.
        deno_pin = tools::sha256_hex(bytes);
        release.put(DENO_PATH, std::move(bytes));
    }

    // The rows are ffmpeg, Deno and yt-dlp, in that order, and tests index manifest[0] and
    // manifest[1] and expect later rows to go unrequested after an earlier one fails. The first
    // two extract one named member each. yt-dlp lists no members and is saved as is under
    // file_name. A CA file is passed only when the server has one, as the HTTPS fixture does.
    tools::ToolSource source(const std::string& ytdlp_path = YTDLP_PATH) const {
        return tools::ToolSource{
            .manifest =
                {
                    {.url = release.url(FFMPEG_PATH),
                     .archive_members = {{"ffmpeg-test/bin/ffmpeg", "ffmpeg"}},
                     .pin = tools::sha256_hex(ffmpeg_tar),
                     .file_name = ""},
                    {.url = release.url(DENO_PATH),
                     .archive_members = {{"deno", "deno"}},
                     .pin = deno_pin,
                     .file_name = ""},
                    {.url = release.url(ytdlp_path),
                     .archive_members = {},
                     .pin = tools::sha256_hex(ytdlp),
                     .file_name = "yt-dlp"},
                },
            .ca_file = release.ca_file().empty() ? std::nullopt
                                                 : std::optional<fs::path>(release.ca_file()),
        };
    }

    std::expected<tools::ToolSet, std::string> ensure(const tools::ToolSource& src) {
        return test::run_task(rt, tools::ensure_tools(app, src));
    }
    std::expected<tools::ToolSet, std::string> ensure() { return ensure(source()); }

    // Checks the paths, the exact contents and mode 0755 (the file type bits are masked off). It
    // also checks that .pins matches the default source's manifest, that the bundle exists and
    // that no ".part" file remains. Because it compares against source() with no argument, it fits
    // only installs from the default URLs.
    void expect_installed(const tools::ToolSet& t) {
        EXPECT_EQ(t.dir, tools_dir);
        EXPECT_EQ(t.yt_dlp, tools_dir / "yt-dlp");
        EXPECT_EQ(t.ffmpeg, tools_dir / "ffmpeg");
        EXPECT_EQ(t.deno, tools_dir / "deno");
        EXPECT_EQ(test::read_file(t.ffmpeg), ffmpeg);
        EXPECT_EQ(test::read_file(t.deno), deno);
        EXPECT_EQ(test::read_file(t.yt_dlp), ytdlp);
        for (const fs::path& exe : {t.yt_dlp, t.ffmpeg, t.deno}) {
            struct stat st {};
            ASSERT_EQ(::stat(exe.c_str(), &st), 0) << exe;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << exe;
        }
        EXPECT_EQ(test::read_file(tools_dir / ".pins"), tools::pins_text(source().manifest));
        EXPECT_TRUE(fs::is_regular_file(tools_dir / "cacert.pem"));
        for (const char* part : {"yt-dlp.part", "ffmpeg.part", "deno.part"})
            EXPECT_FALSE(fs::exists(tools_dir / part)) << part;
    }

    // The wrapper put around HTTP failures. UnreachableServer compares against it with an empty
    // inner text to require a nonempty one.
    std::string download_failure(const std::string& error) {
        return "Couldn't download the video tools (" + error +
               "). Check your connection and try again.";
    }

    test::TempDir dir;
    runtime::Runtime rt{2};
    shell::AppHandle app;
    fs::path tools_dir;

    // Seeded random bytes make the expected contents reproducible. The tar also holds a directory
    // entry, a licence and ffprobe, which the row must skip, because only ffmpeg-test/bin/ffmpeg
    // is listed.
    const std::string ffmpeg = test::random_bytes(700'000, 11);
    const std::string ffmpeg_tar = test::make_tar_xz({
        {.path = "ffmpeg-test/", .directory = true},
        {.path = "ffmpeg-test/LICENSE.txt", .content = "GPL v3\n"},
        {.path = "ffmpeg-test/bin/ffprobe", .content = test::random_bytes(20'000, 12)},
        {.path = "ffmpeg-test/bin/ffmpeg", .content = ffmpeg},
    });
    const std::string deno = std::string(200'000, 'd') + test::random_bytes(300'000, 13);
    // README.md is stored uncompressed next to the deno member, which the row must find by its
    // exact name.
    const std::string deno_zip = test::make_zip({
        {.path = "README.md", .content = "Deno release\n", .stored = true},
        {.path = "deno", .content = deno},
    });
    const std::string ytdlp = "#!/bin/sh\necho test yt-dlp\n" + test::random_bytes(50'000, 14);
    std::string deno_pin;
    // Declared last, so it is built after the byte strings the constructor body serves and
    // destroyed before them.
    ReleaseServer release;
};

class EnsureToolsHttps : public EnsureTools {
protected:
    EnsureToolsHttps() : EnsureTools(test::LocalServer::Scheme::https) {}
};

TEST_F(EnsureToolsHttps, FirstInstallThroughPartFilesThenNoRequestAtAll) {
    // yt-dlp comes through a redirect, as release downloads do.
    release.redirect("/yt-dlp/latest", YTDLP_PATH);
    // The manifest's yt-dlp URL is the redirecting path, so the download takes two requests.
    const auto src = source("/yt-dlp/latest");
    // Stale ".part" files from an interrupted pass are overwritten and renamed away.
    fs::create_directories(tools_dir);
    for (const char* part : {"yt-dlp.part", "ffmpeg.part", "deno.part"})
        test::write_file(tools_dir / part, "stale");

    auto first = ensure(src);
    ASSERT_TRUE(first) << first.error();
    // Compared with src rather than source() because src's yt-dlp row has a different URL.
    EXPECT_EQ(test::read_file(tools_dir / ".pins"), tools::pins_text(src.manifest));
    EXPECT_EQ(test::read_file(first->yt_dlp), ytdlp);
    EXPECT_EQ(test::read_file(first->ffmpeg), ffmpeg);
    EXPECT_EQ(test::read_file(first->deno), deno);
    for (const char* part : {"yt-dlp.part", "ffmpeg.part", "deno.part"})
        EXPECT_FALSE(fs::exists(tools_dir / part)) << part;
    EXPECT_EQ(release.requests(FFMPEG_PATH), 1);
    EXPECT_EQ(release.requests(DENO_PATH), 1);
    EXPECT_EQ(release.requests("/yt-dlp/latest"), 1);
    EXPECT_EQ(release.requests(YTDLP_PATH), 1);

    const int before = release.total_requests();
    // Matching pins and present tools make the second call current, so it must not contact the
    // server at all.
    auto second = ensure(src);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->dir, first->dir);
    EXPECT_EQ(second->yt_dlp, first->yt_dlp);
    EXPECT_EQ(second->ffmpeg, first->ffmpeg);
    EXPECT_EQ(second->deno, first->deno);
    EXPECT_EQ(release.total_requests(), before);
}

TEST_F(EnsureTools, InstallsExecutablesAndPins) {
    auto t = ensure();
    ASSERT_TRUE(t) << t.error();
    expect_installed(*t);
    // One request per manifest row.
    EXPECT_EQ(release.total_requests(), 3);
}

TEST_F(EnsureTools, AnythingButTheCurrentStateMakesAFullPass) {
    ASSERT_TRUE(ensure());
    const std::string pins = tools::pins_text(source().manifest);
    // Each case breaks the current state in one way. .pins must match byte for byte, so a trailing
    // line feed or a change of case counts as different, and a missing file counts too.
    const struct {
        const char* what;
        std::function<void()> disturb;
    } cases[] = {
        {"pins with a final line feed", [&] { test::write_file(tools_dir / ".pins", pins + "\n"); }},
        {"pins in upper case",
         [&] {
             std::string upper = pins;
             for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
             test::write_file(tools_dir / ".pins", upper);
         }},
        {"pins missing", [&] { fs::remove(tools_dir / ".pins"); }},
        {"deno deleted", [&] { fs::remove(tools_dir / "deno"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // yt-dlp is altered before each case, so the expectation below shows that a full pass
        // overwrites every row, the self-updatable one included.
        test::write_file(tools_dir / "yt-dlp", "changed by its own update");
        c.disturb();
        const int before = release.total_requests();
        auto t = ensure();
        ASSERT_TRUE(t) << t.error();
        // Three more requests: one per row.
        EXPECT_EQ(release.total_requests(), before + 3);
        expect_installed(*t);  // yt-dlp too: every row is installed again
    }

    // A folder where an executable should be is not current either; here the pass then
    // fails on the rename over it, with the system's text.
    fs::remove(tools_dir / "ffmpeg");
    fs::create_directories(tools_dir / "ffmpeg" / "inside");
    const int before = release.total_requests();
    auto t = ensure();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), std::error_code(EISDIR, std::system_category()).message());
    EXPECT_EQ(release.total_requests(), before + 1);
}

TEST_F(EnsureTools, SelfUpdatedYtDlpStaysCurrent) {
    ASSERT_TRUE(ensure());
    test::write_file(tools_dir / "yt-dlp", "a newer yt-dlp");
    auto t = ensure();
    ASSERT_TRUE(t) << t.error();
    // Still 3 from the first call: a changed yt-dlp alone, with current pins, triggers no download
    // and is left as it is.
    EXPECT_EQ(release.total_requests(), 3);
    EXPECT_EQ(test::read_file(tools_dir / "yt-dlp"), "a newer yt-dlp");
}

TEST_F(EnsureTools, FailedDownloadsKeepTheEarlierRowsAndTheOldPins) {
    const struct {
        const char* path;
        int status;
    } cases[] = {{DENO_PATH, 404}, {DENO_PATH, 503}, {FFMPEG_PATH, 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
        // A fresh folder for each case, seeded with old pins and an old yt-dlp that must survive
        // the failed pass.
        fs::remove_all(tools_dir);
        fs::create_directories(tools_dir);
        test::write_file(tools_dir / ".pins", "old pins");
        test::write_file(tools_dir / "yt-dlp", "old yt-dlp");
        release.fail_with(c.path, c.status);
        const int ytdlp_before = release.requests(YTDLP_PATH);

        auto t = ensure();
        ASSERT_FALSE(t);
        // status_failure gives the client's text for this status and URL, and the wrapper around
        // it must be the whole error.
        auto failure = runtime::status_failure(c.status, release.url(c.path));
        ASSERT_TRUE(failure);
        EXPECT_EQ(t.error(), download_failure(*failure));
        EXPECT_NE(t.error().find(std::to_string(c.status)), std::string::npos);
        if (std::string(c.path) == DENO_PATH) {
            EXPECT_EQ(test::read_file(tools_dir / "ffmpeg"), ffmpeg);
        } else {
            EXPECT_FALSE(fs::exists(tools_dir / "ffmpeg"));
        }
        EXPECT_FALSE(fs::exists(tools_dir / "deno"));
        EXPECT_EQ(test::read_file(tools_dir / "yt-dlp"), "old yt-dlp");
        EXPECT_EQ(test::read_file(tools_dir / ".pins"), "old pins");
        EXPECT_EQ(release.requests(YTDLP_PATH), ytdlp_before);
        // Clears the status so that the next case's other row is served normally.
        release.fail_with(c.path, 0);
    }
}

TEST_F(EnsureTools, UnreachableServer) {
    auto src = source();
    // A closed port yields a connection error whose text is unknown here. The checks only pin down
    // the wrapper and require a nonempty text inside it.
    src.manifest[0].url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + FFMPEG_PATH;
    auto t = ensure(src);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().starts_with("Couldn't download the video tools (")) << t.error();
    EXPECT_TRUE(t.error().ends_with("). Check your connection and try again.")) << t.error();
    EXPECT_GT(t.error().size(), download_failure("").size());
    EXPECT_FALSE(fs::exists(tools_dir / ".pins"));
}

TEST_F(EnsureTools, DigestMismatchNamesTheAddressAndWritesNothingForTheRow) {
    auto src = source();
    // Corrupts only Deno's pin, so ffmpeg installs and the pass stops at Deno. No file, no ".part"
    // and no .pins are left, and yt-dlp is never requested.
    src.manifest[1].pin = tools::sha256_hex("some other release");
    auto t = ensure(src);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "A video tool download didn't match its checksum (" +
                             release.url(DENO_PATH) + ").");
    EXPECT_EQ(test::read_file(tools_dir / "ffmpeg"), ffmpeg);
    EXPECT_FALSE(fs::exists(tools_dir / "deno"));
    EXPECT_FALSE(fs::exists(tools_dir / "deno.part"));
    EXPECT_FALSE(fs::exists(tools_dir / ".pins"));
    EXPECT_EQ(release.requests(YTDLP_PATH), 0);
}

TEST_F(EnsureTools, BadArchivesFailWithTheReadersText) {
    const std::string deno_inside = test::random_bytes(100'000, 21);
    const std::string good_zip = test::make_zip({{.path = "deno", .content = deno_inside}});
    const struct {
        const char* what;
        std::string bytes;
        // In these cases an empty "contains" matches any text, so only the exact comparison with
        // the reader's text constrains them.
        bool member_prefix;  // a lookup failure: "deno: " before the reader's text
        std::string_view contains;
    } cases[] = {
        {"no member named exactly deno",
         test::make_zip({{.path = "bin/deno", .content = "x"}, {.path = "deno.exe", .content = "y"}}),
         true, "not found"},
        {"encrypted member", test::make_zip({{.path = "deno", .content = deno_inside}}, "pw"),
         true, ""},
        {"Deflate member failing its CRC-32", test::with_wrong_crc(good_zip, deno_inside), false,
         "CRC"},
        {"not an archive", "just some bytes that are no zip", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tools_dir);
        // Re-pinning lets the bytes pass the digest check, so the archive reader is what fails.
        serve_deno(c.bytes);
        const int ytdlp_before = release.requests(YTDLP_PATH);
        auto t = ensure();
        ASSERT_FALSE(t);

        // The message is exactly what the reader says about these bytes.
        std::string reader_text;
        // Opening the same bytes here yields the reader's own error text. An archive that cannot
        // be opened gives the open error. Otherwise the failing lookup of "deno" gives the member
        // error.
        auto archive = tools::MemoryArchive::open(c.bytes);
        if (!archive) {
            reader_text = archive.error();
        } else {
            auto member = archive->read_member("deno");
            ASSERT_FALSE(member);
            reader_text = member.error().text;
        }
        // Only the first two cases get the "deno: " prefix.
        EXPECT_EQ(t.error(), c.member_prefix ? "deno: " + reader_text : reader_text);
        EXPECT_NE(t.error().find(c.contains), std::string::npos) << t.error();
        EXPECT_FALSE(reader_text.empty());

        EXPECT_EQ(test::read_file(tools_dir / "ffmpeg"), ffmpeg);
        EXPECT_FALSE(fs::exists(tools_dir / "deno"));
        EXPECT_FALSE(fs::exists(tools_dir / ".pins"));
        EXPECT_EQ(release.requests(YTDLP_PATH), ytdlp_before);
    }
}

TEST_F(EnsureTools, BodyCutMidTransferGivesTheClientsTextAlone) {
    release.cut_body(FFMPEG_PATH);
    auto t = ensure();
    ASSERT_FALSE(t);
    // A broken body is not wrapped in the download message.
    EXPECT_FALSE(t.error().starts_with("Couldn't download")) << t.error();

    // The same exchange through the client directly reports the same text.
    auto client = runtime::HttpClient::create({.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(client);
    auto direct = test::run_task(rt, client->get(release.url(FFMPEG_PATH)));
    ASSERT_TRUE(direct) << direct.error();
    ASSERT_TRUE(direct->body_error);
    EXPECT_EQ(t.error(), *direct->body_error);
    EXPECT_FALSE(fs::exists(tools_dir / "ffmpeg"));
    EXPECT_FALSE(fs::exists(tools_dir / ".pins"));
    // ffmpeg is the first row, so its failure stops the pass before Deno is requested.
    EXPECT_EQ(release.requests(DENO_PATH), 0);
}

TEST_F(EnsureTools, ConcurrentCallersOnAnEmptyFolderDownloadOnce) {
    // The 100 ms delay per request makes the two calls overlap. Three requests in total means the
    // second caller did not download again.
    release.delay_each(std::chrono::milliseconds(100));
    const auto src = source();
    auto a = boost::asio::co_spawn(rt.executor(), tools::ensure_tools(app, src),
                                   boost::asio::use_future);
    auto b = boost::asio::co_spawn(rt.executor(), tools::ensure_tools(app, src),
                                   boost::asio::use_future);
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra) << ra.error();
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_EQ(ra->deno, rb->deno);
    EXPECT_EQ(release.total_requests(), 3);
    expect_installed(*ra);
}

TEST_F(EnsureTools, ConcurrentCallersAfterAFailedPassEachTryAgain) {
    release.delay_each(std::chrono::milliseconds(50));
    release.fail_with(DENO_PATH, 404);
    const auto src = source();
    auto a = boost::asio::co_spawn(rt.executor(), tools::ensure_tools(app, src),
                                   boost::asio::use_future);
    auto b = boost::asio::co_spawn(rt.executor(), tools::ensure_tools(app, src),
                                   boost::asio::use_future);
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    // Two requests per row: a failed pass is not shared, and each caller reaches the server
    // itself.
    EXPECT_EQ(release.requests(FFMPEG_PATH), 2);
    EXPECT_EQ(release.requests(DENO_PATH), 2);
}

TEST_F(EnsureTools, CurrentToolsStillGetTheirBundleRepaired) {
    ASSERT_TRUE(ensure());
    const fs::path bundle = tools_dir / "cacert.pem";
    const std::string good = test::read_file(bundle);
    // A bundle changed by hand is rewritten even though the tools are current, and no request is
    // made.
    test::write_file(bundle, "edited by hand\n");
    const int before = release.total_requests();
    auto again = ensure();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(test::read_file(bundle), good);
    EXPECT_EQ(release.total_requests(), before);

    // A bundle that cannot be written ends the call with the file system's text.
    fs::remove(bundle);
    // A directory with a file inside takes the bundle's place, so writing the bundle fails with
    // EISDIR and still makes no request.
    fs::create_directory(bundle);
    test::write_file(bundle / "keep", "x");
    auto blocked = ensure();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), std::error_code(EISDIR, std::system_category()).message());
    EXPECT_EQ(release.total_requests(), before);
}

TEST_F(EnsureTools, FolderFailures) {
    // No local data folder at all: the resolver's text.
    shell::AppHandle nowhere;
    auto unresolved = test::run_task(rt, tools::ensure_tools(nowhere, source()));
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error(), shell::AppPaths{}.app_local_data_dir().error());

    // A file where the data folder should be.
    test::write_file(dir / "data", "x");
    auto blocked = ensure();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), std::error_code(ENOTDIR, std::system_category()).message());
    fs::remove(dir / "data");

    // ".pins" cannot be written: every tool is in place, the state stays not current.
    fs::create_directories(tools_dir / ".pins");
    auto no_pins = ensure();
    ASSERT_FALSE(no_pins);
    EXPECT_EQ(no_pins.error(), std::error_code(EISDIR, std::system_category()).message());
    EXPECT_EQ(test::read_file(tools_dir / "deno"), deno);
    // Three requests in total shows that the two earlier failures contacted the server not at all.
    EXPECT_EQ(release.total_requests(), 3);
}

}  // namespace
