// The probe and the section download against fake yt-dlp scripts that record how they
// were called.
#include "tools/ytdlp_runs.hpp"
#include "support/support.hpp"
#include "support/tool_folders.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvi;
using test::TempDir;

// The probe names its stored file after this id: info-<id>.json in the clip folder.
const std::string kId = "dQw4w9WgXcQ";
// The link holds an ampersand and a space, so the argument check shows it reaches yt-dlp unchanged
// as one argument after "--".
const std::string kLink = "https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=x y";
// download_section writes its clip as <stem>.<ext> in the clip folder, so every clip and
// partial-file path below is built from this stem.
const std::string kStem = "0123456789abcdef";
// The exact -f value the download must pass; its 190-character length is asserted separately so an
// accidental edit shows up as a size mismatch.
const std::string kSelector =
    "bv*[protocol=m3u8_native][vcodec^=avc1][height<=720]+ba[protocol=m3u8_native]/bv*[vcodec^="
    "avc1][height<=720][fps<=30]+ba[ext=m4a]/b[height<=720][ext=mp4]/bv*[height<=720]+ba/b["
    "height<=720]/b";

// A yt-dlp stand-in: records each call's arguments (one per line) in record/args.N and
// counts calls in record/calls, then runs the given behaviour. In the behaviour, $rec is the
// record folder, $last the last argument and $base the output template without "%(ext)s".
class FakeYtdlp {
public:
    // The folders are made before tool_set and write_script so the script and its record folder
    // have somewhere to live; the script at tools_.yt_dlp is the recording head followed by the
    // given behaviour.
    FakeYtdlp(const TempDir& root, std::string_view behaviour)
        : record_(root / "record"), clips_(root / "clips") {
        fs::create_directories(record_);
        fs::create_directories(clips_);
        fs::create_directories(root / "tools");
        tools_ = tools::tool_set(root / "tools");
        test::write_script(tools_.yt_dlp,
                           test::recording_script_head(record_) + std::string(behaviour));
    }

    const tools::ToolSet& tools() const { return tools_; }
    const fs::path& clips() const { return clips_; }
    const fs::path& record() const { return record_; }

    // The recording head adds one line to record/calls per run, so the line count is the number of
    // runs.
    int calls() const { return test::count_lines(record_ / "calls"); }

    // Calls are numbered from 1; args(1) holds the first run's arguments, one per line.
    std::vector<std::string> args(int call) const {
        return test::read_lines(record_ / ("args." + std::to_string(call)));
    }

private:
    fs::path record_;
    fs::path clips_;
    tools::ToolSet tools_;
};

// Runs probe_video_info to completion with a 30 s limit unless a test passes a shorter one.
std::expected<fs::path, std::string> probe(const FakeYtdlp& fake,
                                           std::chrono::milliseconds limit = 30s) {
    return test::run_task(tools::probe_video_info(fake.tools(), fake.clips(), kLink, kId, limit));
}

// Asks for the section 12.5 s to 30 s from the info file info-x.json in the given folder; these
// two numbers become "*12.500-30.000" on the command line.
std::expected<tools::ClipResult, std::string> download(const FakeYtdlp& fake,
                                                       const fs::path& clips,
                                                       std::chrono::milliseconds limit = 30s) {
    return test::run_task(tools::download_section(fake.tools(), clips, clips / "info-x.json",
                                                  kStem, 12.5, 30, limit));
}

// Uses the folder the script was set up with, which the tests check for the clip.
std::expected<tools::ClipResult, std::string> download(const FakeYtdlp& fake,
                                                       std::chrono::milliseconds limit = 30s) {
    return download(fake, fake.clips(), limit);
}

// Waits (bounded) until a process is gone.
bool ends_within(int pid, std::chrono::seconds limit) {
    // Polls every 20 ms and gives up once the deadline has passed while the process still lives.
    auto until = std::chrono::steady_clock::now() + limit;
    while (test::process_alive(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The pid file is written by echo and ends in a newline, which stoi stops at.
int read_pid(const fs::path& file) { return std::stoi(test::read_file(file)); }

// --- probe -------------------------------------------------------------------------------

TEST(ProbeVideoInfo, RunsYtdlpWithTheProbeArgumentsAndStoresStdoutUnchanged) {
    TempDir root;
    // Bytes that a text conversion would alter: no final newline, a NUL, a CR.
    FakeYtdlp fake(root, "printf '{\"id\":\"x\"}\\r\\n\\000tail'\nprintf 'WARNING: w\\n' >&2\n");
    // The probe must store stdout byte for byte and ignore stderr, and its result is the path of
    // the stored file.
    auto info = probe(fake);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, fake.clips() / "info-dQw4w9WgXcQ.json");
    // The length 17 is needed because the embedded NUL would cut a plain C-string constructor
    // short: 10 bytes of JSON, CR, LF, NUL and "tail".
    EXPECT_EQ(test::read_file(*info), std::string("{\"id\":\"x\"}\r\n\0tail", 17));
    // No temporary file is left next to the info file after a successful probe.
    EXPECT_FALSE(fs::exists(fake.clips() / "info-dQw4w9WgXcQ.part"));
    ASSERT_EQ(fake.calls(), 1);
    EXPECT_EQ(fake.args(1),
              (std::vector<std::string>{"--ignore-config", "--no-playlist", "-J", "--js-runtimes",
                                        "deno:" + fake.tools().deno.string(), "--", kLink}));
}

// A file is reused only when its age is under 7200 s: 7199 s is reused, 7200 s is not, and a
// modification time in the future (60 s, 3600 s) also forces a new run.
TEST(ProbeVideoInfo, ReusesAnInfoFileYoungerThanTwoHoursOnly) {
    struct Case {
        std::chrono::seconds offset;  // modification time relative to now
        bool reused;
    };
    // Each case uses a fresh folder so a run in one case cannot refresh the file of the next.
    const Case cases[] = {{-1s, true}, {-7199s, true}, {-7200s, false}, {-7201s, false},
                          {-30h, false}, {60s, false}, {3600s, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset.count());
        TempDir root;
        FakeYtdlp fake(root, "printf 'new'\n");
        const fs::path info = fake.clips() / "info-dQw4w9WgXcQ.json";
        test::write_file(info, "old");
        test::set_mtime_from_now(info, c.offset);
        auto result = probe(fake);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, info);
        EXPECT_EQ(fake.calls(), c.reused ? 0 : 1);
        // A reused file keeps "old"; a new run replaces it with the script's "new".
        EXPECT_EQ(test::read_file(info), c.reused ? "old" : "new");
    }
}

TEST(ProbeVideoInfo, TwoConcurrentProbesOfOneVideoRunYtdlpOnce) {
    TempDir root;
    // The one-second sleep keeps the first run alive while the second probe starts, so the second
    // has to wait for the first instead of running yt-dlp again.
    FakeYtdlp fake(root, "sleep 1\nprintf '{}'\n");
    auto& rt = test::shared_runtime();
    auto first = boost::asio::co_spawn(
        rt.executor(), tools::probe_video_info(fake.tools(), fake.clips(), kLink, kId),
        boost::asio::use_future);
    auto second = boost::asio::co_spawn(
        rt.executor(), tools::probe_video_info(fake.tools(), fake.clips(), kLink, kId),
        boost::asio::use_future);
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    // Both waiters end up with the same info path.
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(fake.calls(), 1);
}

TEST(ProbeVideoInfo, ProbesOfDifferentVideosRunSideBySide) {
    TempDir root;
    // Each run announces itself, then succeeds only if the other run shows up meanwhile.
    FakeYtdlp fake(root,
                   "touch \"$rec/started-$(printf '%s' \"$last\" | sed 's/.*=//')\"\n"
                   "i=0\n"
                   "while [ $(ls \"$rec\" | grep -c '^started-') -lt 2 ]; do\n"
                   "  i=$((i+1)); [ $i -gt 200 ] && { echo 'ERROR: alone' >&2; exit 1; }\n"
                   "  sleep 0.05\n"
                   "done\n"
                   "printf '{}'\n");
    auto& rt = test::shared_runtime();
    const std::string other = "aaaaaaaaaaa";
    // The probe holds its arguments by reference: they must outlive it.
    const std::string link_a = "https://y.test/watch?v=" + kId;
    const std::string link_b = "https://y.test/watch?v=" + other;
    auto first = boost::asio::co_spawn(
        rt.executor(), tools::probe_video_info(fake.tools(), fake.clips(), link_a, kId),
        boost::asio::use_future);
    auto second = boost::asio::co_spawn(
        rt.executor(), tools::probe_video_info(fake.tools(), fake.clips(), link_b, other),
        boost::asio::use_future);
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, fake.clips() / "info-dQw4w9WgXcQ.json");
    EXPECT_EQ(*b, fake.clips() / "info-aaaaaaaaaaa.json");
}

TEST(ProbeVideoInfo, FailedRunsGiveTheSentenceAndWriteNothing) {
    struct Case {
        const char* behaviour;
        const char* message;
    };
    // First case: exit 0 with no stdout and no ERROR line gives the general sentence. Second:
    // stdout is ignored after a non-zero exit, and the ERROR line's text is used without its
    // prefix or trailing CR LF. Third: a run killed by a signal gives the general sentence.
    const Case cases[] = {
        {"printf 'WARNING: nothing to say\\n' >&2\nexit 0\n",
         "YouTube download failed: yt-dlp couldn't download this video"},
        {"printf '{}'\nprintf 'ERROR: [youtube] dQw4w9WgXcQ: Private video\\r\\n' >&2\nexit 1\n",
         "YouTube download failed: [youtube] dQw4w9WgXcQ: Private video"},
        {"kill -9 $$\n", "YouTube download failed: yt-dlp couldn't download this video"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        TempDir root;
        FakeYtdlp fake(root, c.behaviour);
        // An old info file stays as it was.
        const fs::path info = fake.clips() / "info-dQw4w9WgXcQ.json";
        test::write_file(info, "stale");
        // Three hours old, so it would be replaced if the run succeeded; a failed run must leave
        // both content and modification time as they were.
        test::set_mtime_from_now(info, -3h);
        const auto mtime = fs::last_write_time(info);
        auto result = probe(fake);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.message);
        EXPECT_EQ(test::read_file(info), "stale");
        EXPECT_EQ(fs::last_write_time(info), mtime);
        EXPECT_FALSE(fs::exists(fake.clips() / "info-dQw4w9WgXcQ.part"));
        EXPECT_EQ(fake.calls(), 1);
    }
}

TEST(ProbeVideoInfo, EmptyStdoutWritesNoInfoFile) {
    TempDir root;
    // An ERROR line is used even though the exit code is 0, because stdout stayed empty.
    FakeYtdlp fake(root, "printf 'ERROR: nothing\\n' >&2\nexit 0\n");
    auto result = probe(fake);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "YouTube download failed: nothing");
    // Neither an info file nor a temporary file appears.
    EXPECT_TRUE(fs::is_empty(fake.clips()));
}

TEST(ProbeVideoInfo, AHangingRunIsEndedAtItsLimitWithItsChild) {
    TempDir root;
    // The script starts a background sleep, records its pid, prints half a JSON document and then
    // waits, so it never ends on its own.
    FakeYtdlp fake(root,
                   "sleep 300 &\n"
                   "echo $! > \"$rec/child.pid\"\n"
                   "printf '{\"partial\":' \n"
                   "wait\n");
    const fs::path info = fake.clips() / "info-dQw4w9WgXcQ.json";
    test::write_file(info, "stale");
    test::set_mtime_from_now(info, -3h);
    // A one-second limit makes the timeout path run quickly.
    auto result = probe(fake, 1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "YouTube took too long to answer.");
    // The background child must end too, so ending the run has to reach more than the script's own
    // process.
    EXPECT_TRUE(ends_within(read_pid(fake.record() / "child.pid"), 10s));
    EXPECT_EQ(test::read_file(info), "stale");
    EXPECT_FALSE(fs::exists(fake.clips() / "info-dQw4w9WgXcQ.part"));
}

TEST(ProbeVideoInfo, AMissingYtdlpCannotStart) {
    TempDir root;
    FakeYtdlp fake(root, "printf '{}'\n");
    // Deleting the script makes the process fail to start, and the error text is the system's text
    // for a missing file after a fixed prefix.
    fs::remove(fake.tools().yt_dlp);
    auto result = probe(fake);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Couldn't start yt-dlp: " +
                                  std::make_error_code(std::errc::no_such_file_or_directory).message());
}

// Here the clip folder does not exist: yt-dlp still runs once, and writing its output fails with
// the system's text alone, without a prefix.
TEST(ProbeVideoInfo, AnUnwritableInfoFileGivesTheSystemsText) {
    TempDir root;
    FakeYtdlp fake(root, "printf '{}'\n");
    const auto gone = root / "no-such-folder";
    auto result = test::run_task(tools::probe_video_info(fake.tools(), gone, kLink, kId));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_EQ(fake.calls(), 1);
}

// --- section download --------------------------------------------------------------------

TEST(DownloadSection, RunsYtdlpWithTheEighteenArguments) {
    TempDir root;
    // $base is the output template without "%(ext)s", so "${base}mp4" is <stem>.mp4 in the clip
    // folder.
    FakeYtdlp fake(root, "head -c 10000 /dev/zero > \"${base}mp4\"\n");
    auto result = download(fake);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->path, (fake.clips() / (kStem + ".mp4")).string());
    EXPECT_EQ(result->size, 10000u);
    ASSERT_EQ(fake.calls(), 1);
    ASSERT_EQ(kSelector.size(), 190u);
    // Eighteen arguments: the section times are written with three decimals, and the output
    // template keeps "%(ext)s" for yt-dlp to fill.
    EXPECT_EQ(fake.args(1),
              (std::vector<std::string>{
                  "--ignore-config", "--no-progress", "--load-info-json",
                  (fake.clips() / "info-x.json").string(), "-f", kSelector,
                  "--merge-output-format", "mp4", "--remux-video", "mp4", "--download-sections",
                  "*12.500-30.000", "--ffmpeg-location", fake.tools().ffmpeg.string(),
                  "--js-runtimes", "deno:" + fake.tools().deno.string(), "-o",
                  (fake.clips() / (kStem + ".%(ext)s")).string()}));
}

TEST(DownloadSection, OutcomesByExitCodeAndFileSize) {
    struct Case {
        const char* behaviour;
        bool ok;
        const char* message;  // when refused
        bool file_left;
    };
    // 10000 bytes is the smallest clip accepted and 9999 is refused as empty; a refused clip is
    // deleted. A non-zero exit refuses even a large clip. Only a name of the form <stem>...mp4 is
    // treated as the clip.
    const Case cases[] = {
        {"head -c 10000 /dev/zero > \"${base}mp4\"", true, "", true},
        {"head -c 123456 /dev/zero > \"${base}mp4\"", true, "", true},
        {"head -c 9999 /dev/zero > \"${base}mp4\"", false, "YouTube sent an empty video.", false},
        {"head -c 0 /dev/zero > \"${base}mp4\"", false, "YouTube sent an empty video.", false},
        // A clip after a non-zero exit is deleted before the sentence is formed.
        {"head -c 50000 /dev/zero > \"${base}mp4\"; echo 'ERROR: merge failed' >&2; exit 1",
         false, "YouTube download failed: merge failed", false},
        // Any name that begins with the stem and ends in ".mp4" counts.
        {"head -c 50000 /dev/zero > \"${base}temp.mp4\"; exit 2", false,
         "YouTube download failed: yt-dlp couldn't download this video", false},
        {"echo 'WARNING: no formats' >&2; exit 0", false,
         "YouTube download failed: yt-dlp couldn't download this video", false},
        {"echo 'ERROR: [generic] Unable to download' >&2; exit 1", false,
         "YouTube download failed: [generic] Unable to download", false},
        // Partial files of a run are not the clip and stay.
        {"head -c 50000 /dev/zero > \"${base}mp4.part\"; echo 'ERROR: cut' >&2; exit 1", false,
         "YouTube download failed: cut", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        TempDir root;
        FakeYtdlp fake(root, c.behaviour);
        auto result = download(fake);
        const fs::path clip = fake.clips() / (kStem + ".mp4");
        if (c.ok) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->size, fs::file_size(clip));
            EXPECT_EQ(result->path, clip.string());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.message);
        }
        EXPECT_EQ(fs::exists(clip), c.file_left);
        // The "temp" variant writes <stem>.temp.mp4, which is removed in every case.
        EXPECT_FALSE(fs::exists(fake.clips() / (kStem + ".temp.mp4")));
    }
}

TEST(DownloadSection, PartialFilesOfAFailedRunStay) {
    TempDir root;
    // Both a plain and a format-tagged .part file are written before the failing exit.
    FakeYtdlp fake(root, "echo x > \"${base}mp4.part\"\necho x > \"${base}f137.mp4.part\"\nexit 1\n");
    auto result = download(fake);
    ASSERT_FALSE(result);
    EXPECT_TRUE(fs::exists(fake.clips() / (kStem + ".mp4.part")));
    EXPECT_TRUE(fs::exists(fake.clips() / (kStem + ".f137.mp4.part")));
}

TEST(DownloadSection, FilesOfAnotherStemOrUpperCaseExtensionAreNeverTaken) {
    TempDir root;
    // An upper-case extension does not count as the clip, so exit 0 without a matching file is a
    // failure; files of another stem, and a name one character short of the stem, are never
    // deleted.
    FakeYtdlp fake(root, "head -c 20000 /dev/zero > \"${base}MP4\"\nexit 0\n");
    const fs::path other = fake.clips() / "fedcba9876543210.mp4";
    const fs::path prefix_only = fake.clips() / "0123456789abcde.mp4";  // stem minus one digit
    test::write_file(other, std::string(20000, 'x'));
    test::write_file(prefix_only, std::string(20000, 'x'));
    auto result = download(fake);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "YouTube download failed: yt-dlp couldn't download this video");
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(prefix_only));
    EXPECT_TRUE(fs::exists(fake.clips() / (kStem + ".MP4")));

    // The same files after a failed run: still not touched.
    TempDir root2;
    // A second folder repeats the check with a non-zero exit, where clean-up runs.
    FakeYtdlp failing(root2, "head -c 20000 /dev/zero > \"${base}MP4\"\nexit 1\n");
    const fs::path other2 = failing.clips() / "fedcba9876543210.mp4";
    test::write_file(other2, std::string(20000, 'x'));
    ASSERT_FALSE(download(failing));
    EXPECT_TRUE(fs::exists(other2));
    EXPECT_TRUE(fs::exists(failing.clips() / (kStem + ".MP4")));
}

TEST(DownloadSection, AHangingRunIsEndedAtItsLimitWithTheProcessItStarted) {
    TempDir root;
    // The child keeps writing into the clip folder, as an FFmpeg would.
    FakeYtdlp fake(root,
                   "(while :; do echo x >> \"${base}mp4.part\"; sleep 0.05; done) &\n"
                   "echo $! > \"$rec/child.pid\"\n"
                   "sleep 300\n");
    auto result = download(fake, 1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The YouTube download took too long.");
    // The child must be gone within 10 s of the timeout.
    ASSERT_TRUE(ends_within(read_pid(fake.record() / "child.pid"), 10s));
    const fs::path part = fake.clips() / (kStem + ".mp4.part");
    ASSERT_TRUE(fs::exists(part));  // left where it is
    const auto size = fs::file_size(part);
    // 300 ms is six write intervals of the loop, long enough for a size change to show if the
    // writer were still alive.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fs::file_size(part), size);  // nobody writes any more
}

TEST(DownloadSection, SystemFailures) {
    {
        SCOPED_TRACE("yt-dlp missing");
        TempDir root;
        FakeYtdlp fake(root, "exit 0\n");
        fs::remove(fake.tools().yt_dlp);
        auto result = download(fake);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  "Couldn't start yt-dlp: " +
                      std::make_error_code(std::errc::no_such_file_or_directory).message());
    }
    {
        SCOPED_TRACE("clip folder cannot be listed");
        TempDir root;
        FakeYtdlp fake(root, "exit 0\n");
        // A clip folder that does not exist gives the system's text alone.
        auto result = download(fake, root / "no-such-folder");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  std::make_error_code(std::errc::no_such_file_or_directory).message());
    }
    {
        SCOPED_TRACE("clip size cannot be read");
        TempDir root;
        // A directory named <stem>.mp4 matches the clip name, but reading its size fails with
        // is_a_directory, and it is not removed.
        FakeYtdlp fake(root, "mkdir \"${base}mp4\"\nexit 0\n");
        auto result = download(fake);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), std::make_error_code(std::errc::is_a_directory).message());
        EXPECT_TRUE(fs::exists(fake.clips() / (kStem + ".mp4")));  // stays
    }
}

// --- prefetch ----------------------------------------------------------------------------

TEST(PrefetchVideoInfo, DropsEveryFailureQuietly) {
    // No local data folder: the tools cannot be made current, and nothing else happens.
    shell::AppHandle app;
    // With data_home cleared, the prefetch has nowhere to keep its tools.
    app.paths.data_home.clear();
    TempDir root;
    app.paths.cache_home = root.path();
    // run_task must return without throwing, and nothing may be created under the cache folder.
    test::run_task(tools::prefetch_video_info(app, kId));
    EXPECT_FALSE(fs::exists(root / app.paths.identifier));
}

}  // namespace
