// The probe and the section download with the real tools: Debian's yt-dlp and FFmpeg and
// Deno from npm, on a video made here and served from a local HTTP server.
#include "app/yt_window.hpp"
#include "tools/tools.hpp"
#include "tools/ytdlp_runs.hpp"
#include "support/local_server.hpp"
#include "support/support.hpp"
#include "support/tool_folders.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvi;
using test::real_deno;
using test::real_ffmpeg;
using test::real_ffprobe;
using test::real_ytdlp;
using test::TempDir;

// expect_clip_of lets the clip length be off by this much plus 0.1 s. A 7 s window therefore
// accepts any duration from 5.9 to 8.1 s.
constexpr double kKeyframeInterval = 1.0;  // seconds, fixed when the video is made

// Pipes both outputs and waits up to 120 s. Any outcome other than Finished, such as a timeout,
// throws, so the test fails with the program's name.
runtime::Finished run(const fs::path& program, std::vector<std::string> args) {
    runtime::Command c;
    c.program = program;
    c.args = std::move(args);
    c.out = runtime::Stdio::piped;
    c.err = runtime::Stdio::piped;
    auto outcome = test::run_task(runtime::run_process(std::move(c), 120s));
    if (auto* f = std::get_if<runtime::Finished>(&outcome)) return *f;
    throw std::runtime_error(program.string() + " did not finish");
}

struct Probed {
    double duration = 0;
    std::vector<std::string> codecs;
};

// Asks ffprobe for JSON with the container duration and each stream's codec. The duration arrives
// as a JSON string, hence stod. A non-zero exit throws with ffprobe's stderr.
Probed ffprobe(const fs::path& file) {
    auto r = run(real_ffprobe, {"-v", "error", "-show_entries",
                                "format=duration:stream=codec_name", "-of", "json", file.string()});
    if (r.exit_code != 0) throw std::runtime_error("ffprobe refused the clip: " + r.err);
    auto doc = boost::json::parse(r.out).as_object();
    Probed p;
    p.duration = std::stod(std::string(doc.at("format").at("duration").as_string()));
    for (const auto& s : doc.at("streams").as_array())
        p.codecs.emplace_back(s.at("codec_name").as_string());
    return p;
}

// Checks the reported size against both the minimum and the file on disk before probing. Codecs
// must come in stream order: video h264, then audio aac.
void expect_clip_of(const tools::ClipResult& clip, double seconds) {
    ASSERT_GE(clip.size, tools::MIN_CLIP_BYTES);
    ASSERT_EQ(fs::file_size(clip.path), clip.size);
    const Probed p = ffprobe(clip.path);
    EXPECT_NEAR(p.duration, seconds, kKeyframeInterval + 0.1);
    EXPECT_EQ(p.codecs, (std::vector<std::string>{"h264", "aac"}));
}

class ClipRealTools : public testing::Test {
protected:
    // Missing system tools skip the test, while a missing Deno fails it. The generated video is
    // served under /media for both tests.
    void SetUp() override {
        if (!fs::exists(real_ytdlp) || !fs::exists(real_ffmpeg) || !fs::exists(real_ffprobe))
            GTEST_SKIP() << "needs Debian's yt-dlp and ffmpeg (/usr/bin/yt-dlp, ffmpeg, ffprobe)";
        ASSERT_TRUE(fs::exists(real_deno)) << "Deno from the npm package is missing: " << real_deno;
        fs::create_directories(root / "media");
        test::make_test_video(root / "media" / "source.mp4");
        server.server().set_mount_point("/media", (root / "media").string());
        server.start();
    }

    TempDir root;
    test::LocalServer server;
};

TEST_F(ClipRealTools, ProbeThenSectionDownloadGiveAValidMp4OfTheWindow) {
    fs::create_directories(root / "tools");
    const tools::ToolSet tools{root / "tools",
                               test::write_ytdlp_wrapper(root / "tools" / "yt-dlp"), real_ffmpeg,
                               real_deno};
    const fs::path clips = root / "clips";
    fs::create_directories(clips);
    const std::string link = server.url("/media/source.mp4");
    const std::string id = "testvideo01";

    // The probe writes an info JSON file. Its path, not the link, is what download_section takes
    // next.
    auto info = test::run_task(tools::probe_video_info(tools, clips, link, id));
    ASSERT_TRUE(info) << info.error();
    auto metadata = boost::json::parse(test::read_file(*info)).as_object();
    EXPECT_FALSE(metadata.at("formats").as_array().empty());

    const std::string stem = tools::new_clip_stem();
    // The 5.0 to 12.0 s window should give a 7 s clip named after the stem inside clips.
    auto clip = test::run_task(tools::download_section(tools, clips, *info, stem, 5.0, 12.0));
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(clip->path, (clips / (stem + ".mp4")).string());
    expect_clip_of(*clip, 7.0);
}

TEST_F(ClipRealTools, TheWholeCommandDownloadsTheWindow) {
    shell::AppHandle app;
    app.settings.accepted_video_hosts = {"127.0.0.1"};
    app.settings.tool_release_origin = "http://127.0.0.1:9";  // never asked
    app.paths.data_home = root / "data";
    app.paths.cache_home = root / "cache";
    test::install_real_tools(app);

    // The local server ignores the query; the command finds its video id there.
    const std::string url = server.url("/media/source.mp4?v=testvideo01");
    // The whole command reads the id "testvideo01" from the query, and the 3.0 to 9.5 s window
    // should give a 6.5 s clip.
    auto clip = test::run_task(app::yt_window(app, url, 3.0, 9.5));
    ASSERT_TRUE(clip) << clip.error();
    expect_clip_of(*clip, 6.5);
    // The probe's info file is cached under the app cache directory, named with that id.
    EXPECT_TRUE(fs::exists(*app.paths.app_cache_dir() / "windows" / "info-testvideo01.json"));
}

}  // namespace
