// The whole yt_window command against a fake yt-dlp, with a tools folder that ensure_tools
// finds current (so no request leaves the machine).
#include "app/yt_window.hpp"
#include "tools/tools.hpp"
#include "tools/ytdlp_runs.hpp"
#include "support/support.hpp"
#include "support/tool_folders.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace orvi;
using test::TempDir;

// The id that kUrl carries in its v parameter.
const std::string kId = "dQw4w9WgXcQ";
// kUrl carries an extra t parameter. The prefetch test shows the probe there uses the plain watch
// address built from the id instead.
const std::string kUrl = "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=5";

Settings test_settings() {
    Settings s;
    s.service_domain = "service.test";
    s.accepted_video_hosts = {"youtube.com", "m.youtube.com", "music.youtube.com", "youtu.be"};
    s.short_link_host = "youtu.be";
    s.watch_page_base = "https://www.youtube.com/watch";
    s.storage_upload_prefix = "https://storage.test/";
    s.tool_release_origin = "http://127.0.0.1:9";  // never asked: the tools are current
    s.ffmpeg_builds_owner = "owner";
    s.ffmpeg_builds_repo = "repo";
    return s;
}

// An application whose tools folder holds the current pins and three executables, the
// yt-dlp being a script that records its calls. In the behaviours, $p is the probe's and
// $d the download's running number, $base the output template without "%(ext)s".
class World {
public:
    // By default the probe prints {"probe":N}, with N its running number, and the download writes
    // 20000 zero bytes to the template's base with "mp4" appended.
    World(std::string_view probe_behaviour = "printf '{\"probe\":%s}' \"$p\"\n",
          std::string_view download_behaviour = "head -c 20000 /dev/zero > \"${base}mp4\"\n") {
        app.settings = test_settings();
        app.paths.data_home = root / "data";
        app.paths.cache_home = root / "cache";
        clips = *app.paths.app_cache_dir() / "windows";
        rec = root / "record";
        fs::create_directories(rec);
        // Probe calls have -J as their third argument, as probe_args shows, so "$3" tells a probe
        // from a download.
        std::string body = test::recording_script_head(rec) +
                           "if [ \"$3\" = \"-J\" ]; then\n"
                           "  echo p >> \"$rec/probes\"; p=$(wc -l < \"$rec/probes\")\n";
        body += probe_behaviour;
        // The probe branch exits, so the download code after fi runs only for non-probe calls.
        body += "\n  exit 0\nfi\n"
                "echo d >> \"$rec/downloads\"; d=$(wc -l < \"$rec/downloads\")\n";
        body += download_behaviour;
        tools_dir = test::install_fake_tools(app, body).dir;
    }

    std::expected<tools::ClipResult, std::string> run(const std::string& url = kUrl,
                                                      double start = 5, double end = 20) {
        return test::run_task(app::yt_window(app, url, start, end));
    }

    int calls() const { return test::count_lines(rec / "calls"); }
    int probes() const { return test::count_lines(rec / "probes"); }
    int downloads() const { return test::count_lines(rec / "downloads"); }
    // Call numbers count probes and downloads together: in a normal run, call 1 is the probe and
    // call 2 the download.
    std::vector<std::string> args(int call) const {
        return test::read_lines(rec / ("args." + std::to_string(call)));
    }
    fs::path info_file() const { return clips / ("info-" + kId + ".json"); }
    // The tests use the presence of cacert.pem as the sign that ensure_tools has run on this
    // folder.
    bool tools_made_current() const { return fs::exists(tools_dir / "cacert.pem"); }

    TempDir root;
    shell::AppHandle app;
    fs::path tools_dir, clips, rec;
};

std::vector<std::string> probe_args(const World& w, const std::string& link) {
    return {"--ignore-config", "--no-playlist", "-J", "--js-runtimes",
            "deno:" + (w.tools_dir / "deno").string(), "--", link};
}

// The stem a download call wrote to: its "-o" template without the folder and ".%(ext)s".
std::string stem_of(const std::vector<std::string>& download_args) {
    // Index 17 is the last of the 18 download arguments, the -o template. Its filename, for
    // example "0123456789abcdef.%(ext)s", cut to 16 characters gives the stem.
    return fs::path(download_args.at(17)).filename().string().substr(0, 16);
}

TEST(YtWindow, ProbesThenDownloadsTheWindow) {
    World w;
    // An end of 20.25 is written with three decimals, so the section argument expected below is
    // "*5.000-20.250".
    auto clip = w.run(kUrl, 5, 20.25);
    ASSERT_TRUE(clip) << clip.error();
    ASSERT_EQ(w.calls(), 2);
    EXPECT_EQ(w.args(1), probe_args(w, kUrl));
    const auto download = w.args(2);
    ASSERT_EQ(download.size(), 18u);
    // The download is handed the probe's info file rather than the link, so it does not probe
    // again.
    EXPECT_EQ(download[3], w.info_file().string());
    EXPECT_EQ(download[11], "*5.000-20.250");
    EXPECT_EQ(download[13], (w.tools_dir / "ffmpeg").string());
    const std::string stem = stem_of(download);
    EXPECT_TRUE(std::regex_match(stem, std::regex("[0-9a-f]{16}")));
    EXPECT_EQ(download[17], (w.clips / (stem + ".%(ext)s")).string());
    EXPECT_EQ(clip->path, (w.clips / (stem + ".mp4")).string());
    EXPECT_EQ(clip->size, 20000u);
    EXPECT_EQ(test::read_file(w.info_file()), "{\"probe\":1}");  // kept for later requests
    EXPECT_EQ(tools::to_json(*clip),
              "{\"path\":\"" + clip->path + "\",\"size\":20000}");
}

// The first download writes a file and then fails. The second attempt probes again, with p=2, and
// writes 30000 bytes. Calls therefore alternate probe, download, probe, download, which is why
// args(2) and args(4) are the downloads.
TEST(YtWindow, AFailedFirstAttemptDeletesTheInfoFileAndTheSecondProbesAgain) {
    World w("printf '{\"probe\":%s}' \"$p\"",
            "if [ \"$d\" = 1 ]; then\n"
            "  head -c 20000 /dev/zero > \"${base}mp4\"; echo 'ERROR: stale' >&2; exit 1\n"
            "fi\n"
            "head -c 30000 /dev/zero > \"${base}mp4\"\n");
    auto clip = w.run();
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(w.probes(), 2);
    EXPECT_EQ(w.downloads(), 2);
    EXPECT_EQ(clip->size, 30000u);
    const std::string first = stem_of(w.args(2)), second = stem_of(w.args(4));
    EXPECT_NE(first, second);
    EXPECT_EQ(clip->path, (w.clips / (second + ".mp4")).string());
    // The first attempt's output is removed once that attempt fails.
    EXPECT_FALSE(fs::exists(w.clips / (first + ".mp4")));
    EXPECT_EQ(test::read_file(w.info_file()), "{\"probe\":2}");  // written anew
}

TEST(YtWindow, TwoFailedAttemptsGiveTheSecondMessage) {
    // Each download fails with "attempt N". The reported message is the second one, with "ERROR: "
    // replaced by the command's own prefix.
    World w("printf '{}'", "echo \"ERROR: attempt $d\" >&2\nexit 1\n");
    auto clip = w.run();
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error(), "YouTube download failed: attempt 2");
    EXPECT_EQ(w.probes(), 2);
    EXPECT_EQ(w.downloads(), 2);
    // No info file is left after both attempts fail.
    EXPECT_FALSE(fs::exists(w.info_file()));
}

TEST(YtWindow, AFailingProbeEndsTheCommandAtOnce) {
    struct Case {
        const char* probe;
        const char* download;
        int probes, downloads;
        const char* message;
    };
    // In the second case, probe 1 succeeds, download 1 fails and probe 2 fails. That gives two
    // probes, one download and the probe's message.
    const Case cases[] = {
        {"echo 'ERROR: Video unavailable' >&2; exit 1", "exit 0", 1, 0,
         "YouTube download failed: Video unavailable"},
        // Second attempt's probe fails: its message, not the download's.
        {"[ \"$p\" = 2 ] && { echo 'ERROR: gone' >&2; exit 1; }; printf '{}'",
         "echo 'ERROR: broken' >&2; exit 1", 2, 1, "YouTube download failed: gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.probe);
        World w(c.probe, c.download);
        auto clip = w.run();
        ASSERT_FALSE(clip);
        EXPECT_EQ(clip.error(), c.message);
        EXPECT_EQ(w.probes(), c.probes);
        EXPECT_EQ(w.downloads(), c.downloads);
    }
}

TEST(YtWindow, RefusedRequestsNeverReachTheTools) {
    struct Case {
        std::string url;
        double start, end;
        const char* message;
    };
    // Cases: a host not in accepted_video_hosts, a link without a scheme, and an ftp link whose
    // window is also wrong, where the link message wins. Then a window longer than 900 s by a
    // thousandth, and a negative start.
    const Case cases[] = {
        {"https://vimeo.com/watch?v=dQw4w9WgXcQ", 0, 10,
         "Only YouTube links download on your computer."},
        {"www.youtube.com/watch?v=dQw4w9WgXcQ", 0, 10,
         "Only YouTube links download on your computer."},
        // The link is checked before the window.
        {"ftp://youtube.com/watch?v=dQw4w9WgXcQ", -1, 10000,
         "Only YouTube links download on your computer."},
        {kUrl, 0, 900.001, "Choose a part of the video up to 15 minutes long."},
        {kUrl, -1, 5, "Choose a part of the video up to 15 minutes long."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        World w;
        auto clip = w.run(c.url, c.start, c.end);
        ASSERT_FALSE(clip);
        EXPECT_EQ(clip.error(), c.message);
        EXPECT_EQ(w.calls(), 0);
        // A refused request installs no tools and creates no clip folder, so these checks come
        // before ensure_tools runs.
        EXPECT_FALSE(w.tools_made_current());
        EXPECT_FALSE(fs::exists(w.clips));
    }
}

TEST(YtWindow, ALinkWithoutAnIdStillMakesTheToolsCurrentFirst) {
    // Cases: the site root, a short link with no id, a v parameter that is too short, and a shorts
    // path whose v parameter is bad. In each, the tools and the clip folder are set up before the
    // id is looked for.
    for (const char* url : {"https://www.youtube.com/", "https://youtu.be/",
                            "https://www.youtube.com/watch?v=short",
                            "https://www.youtube.com/shorts/dQw4w9WgXcQ?v=bad"}) {
        SCOPED_TRACE(url);
        World w;
        auto clip = w.run(url);
        ASSERT_FALSE(clip);
        EXPECT_EQ(clip.error(), "That isn't a YouTube video link.");
        EXPECT_TRUE(w.tools_made_current());
        EXPECT_TRUE(fs::is_directory(w.clips));
        EXPECT_EQ(w.calls(), 0);
    }
}

TEST(YtWindow, ToolAndFolderFailuresPassThroughUnchanged) {
    {
        SCOPED_TRACE("no local data folder");
        World w;
        // With the data home cleared, ensure_tools fails. yt_window must return that exact
        // message, even for a link that has no id.
        w.app.paths.data_home.clear();
        auto expected = test::run_task(tools::ensure_tools(w.app));
        ASSERT_FALSE(expected);
        // Even without an id: the tools come first.
        auto clip = w.run("https://www.youtube.com/");
        ASSERT_FALSE(clip);
        EXPECT_EQ(clip.error(), expected.error());
        EXPECT_EQ(w.calls(), 0);
    }
    {
        SCOPED_TRACE("clip folder cannot be created");
        World w;
        test::write_file(w.root / "cache-file", "x");
        // The cache home is a regular file, so the clip folder cannot be created beneath it.
        w.app.paths.cache_home = w.root / "cache-file";
        auto expected = tools::clip_folder(w.app);
        ASSERT_FALSE(expected);
        auto clip = w.run();
        ASSERT_FALSE(clip);
        EXPECT_EQ(clip.error(), expected.error());
        EXPECT_EQ(w.calls(), 0);
    }
}

TEST(YtWindow, AFreshInfoFileFromThePrefetchIsReused) {
    World w;
    // The prefetch runs one probe on the plain watch address built from the id and writes the info
    // file. The later window then downloads straight from that file.
    test::run_task(tools::prefetch_video_info(w.app, kId));
    ASSERT_EQ(w.probes(), 1);
    EXPECT_EQ(w.args(1), probe_args(w, "https://www.youtube.com/watch?v=" + kId));
    EXPECT_EQ(test::read_file(w.info_file()), "{\"probe\":1}");

    auto clip = w.run();
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(w.probes(), 1);
    EXPECT_EQ(w.downloads(), 1);
}

TEST(YtWindow, ConcurrentRequestsForOneVideoShareOneProbe) {
    // The probe sleeps 1 s, so the two commands overlap while it runs.
    World w("sleep 1; printf '{}'");
    auto& rt = test::shared_runtime();
    // Both commands are spawned at once on the shared runtime, and get() blocks until each has
    // finished.
    auto a = boost::asio::co_spawn(rt.executor(), app::yt_window(w.app, kUrl, 0, 10),
                                   boost::asio::use_future);
    auto b = boost::asio::co_spawn(rt.executor(), app::yt_window(w.app, kUrl, 10, 20),
                                   boost::asio::use_future);
    auto first = a.get();
    auto second = b.get();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // Different windows give different stems and so different files.
    EXPECT_NE(first->path, second->path);
    // Only one probe ran: the second command waited for the first one's info file instead of
    // probing again.
    EXPECT_EQ(w.probes(), 1);
    EXPECT_EQ(w.downloads(), 2);
}

}  // namespace
