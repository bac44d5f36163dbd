// The start-up upkeep with a fake yt-dlp and a clip folder of files of every age.
#include "tools/maintenance.hpp"
#include "tools/tools.hpp"

#include "support/local_server.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace orvi;
using namespace std::chrono_literals;

// Sets a symbolic link's own modification time, not its target's.
void set_link_mtime_from_now(const fs::path& link, std::chrono::seconds offset) {
    // The offset is added to the current wall-clock time. The nanosecond count is then split into
    // whole seconds and a remainder, so a count of 3'250'000'000 gives tv_sec 3 and tv_nsec
    // 250'000'000.
    const auto t = std::chrono::system_clock::now() + offset;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    struct timespec times[2];
    // Index 0 is the access time and index 1 the modification time. Both get the same value.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
    // AT_SYMLINK_NOFOLLOW makes utimensat date the link itself. Without it, the target would be
    // dated and old-link and new-link would no longer differ. An ASSERT in a void helper returns
    // only from the helper, not from the test.
    ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Dates a file in 2300, past what a signed count of nanoseconds since 1970 can hold.
void set_far_future_mtime(const fs::path& file) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = 10'413'792'000;  // 2300-01-01
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // A flags value of 0 follows links, which is fine because this is a plain file. Zero
    // nanoseconds let the check below compare whole seconds only.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // If the file system clamps the stored seconds, the read-back differs and the fixture stops
    // here rather than failing later in expect_cleaned.
    ASSERT_EQ(st.st_mtim.tv_sec, times[0].tv_sec) << "the file system cannot store the date";
}

// Polls every 20 ms until test::process_alive reports the pid gone. It returns false once the
// limit has passed with the process still alive, so a 10 s limit allows about 500 polls.
bool gone_within(int pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (test::process_alive(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Fixture: a local release server that answers every GET with 404 and counts the requests, an app
// whose data and cache homes live in a temp dir, and a clip folder with entries on both sides of
// the age line that expect_cleaned checks. Entries at -25h are expected to be removed and entries
// at -23h kept.
class Maintenance : public ::testing::Test {
protected:
    Maintenance() {
        // The handler runs on the server's thread, which is why requests is atomic.
        release.server().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.status = 404;
        });
        release.start();
        // With the release origin pointed here, any download that ensure_tools tries shows up as a
        // 404 in requests.
        app.settings.tool_release_origin = release.origin();
        app.paths.data_home = dir / "data";
        app.paths.cache_home = dir / "cache";
        // These paths are built by hand and must match where the code under test places its tools
        // and clips.
        tools_dir = dir / "data" / "online.velquin.desktop" / "tools";
        clips = dir / "cache" / "online.velquin.desktop" / "windows";
        fs::create_directories(clips);

        make_entry("old.mp4", -25h);
        make_entry("info-dQw4w9WgXcQ.json", -25h);
        make_entry("0123456789abcdef.f137.mp4.part", -30 * 24h);
        make_entry("recent.mp4", -23h);
        // A modification time two hours ahead is expected to count as new and be kept.
        make_entry("future.mp4", 2h);
        test::write_file(clips / "far-future.mp4", "x");
        // The upkeep must keep this file even though its age cannot be computed as a nanosecond
        // time_point.
        set_far_future_mtime(clips / "far-future.mp4");
        fs::create_directory(clips / "old-folder");
        test::write_file(clips / "old-folder" / "inside.mp4", "x");
        test::set_mtime_from_now(clips / "old-folder" / "inside.mp4", -25h);
        // The folder is dated after the file inside it is written, because writing into a folder
        // updates the folder's own mtime.
        test::set_mtime_from_now(clips / "old-folder", -25h);
        fs::create_directory(clips / "old-empty-folder");
        test::set_mtime_from_now(clips / "old-empty-folder", -25h);

        // Links are judged by their own time; removing one never touches its target.
        test::write_file(dir / "old-target", "kept");
        test::set_mtime_from_now(dir / "old-target", -48h);
        fs::create_symlink(dir / "old-target", clips / "old-link");
        // The link itself is 25 h old, while its target is 48 h old.
        set_link_mtime_from_now(clips / "old-link", -25h);
        fs::create_symlink(dir / "old-target", clips / "new-link");
        // This link is new but points to the same old target, so it is kept. This shows the
        // target's age is not what counts.
        set_link_mtime_from_now(clips / "new-link", -1h);
    }

    // Uses the file's own name as its content, then moves its mtime by age, which is negative for
    // the past.
    void make_entry(const std::string& name, std::chrono::seconds age) {
        test::write_file(clips / name, name);
        test::set_mtime_from_now(clips / name, age);
    }

    // symlink_status checks each entry itself. Plain fs::exists would follow old-link to its
    // target, which survives, and would report the link as still there.
    void expect_cleaned() {
        for (const char* removed : {"old.mp4", "info-dQw4w9WgXcQ.json",
                                    "0123456789abcdef.f137.mp4.part", "old-link"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(clips / removed))) << removed;
        for (const char* kept : {"recent.mp4", "future.mp4", "far-future.mp4", "new-link"})
            EXPECT_TRUE(fs::exists(fs::symlink_status(clips / kept))) << kept;
        // Sub-folders stay, even empty ones: only files and links are removed.
        EXPECT_TRUE(fs::is_directory(clips / "old-folder"));
        EXPECT_TRUE(fs::is_directory(clips / "old-empty-folder"));
        // Although this file is 25 h old, it is kept because it sits inside a sub-folder, not at
        // the folder's top level.
        EXPECT_TRUE(fs::exists(clips / "old-folder" / "inside.mp4"));
        EXPECT_EQ(test::read_file(dir / "old-target"), "kept");
    }

    // The tools folder as a finished install leaves it, with a yt-dlp of our own.
    void install_current_tools(std::string_view ytdlp_body) {
        // A .pins file written from the current manifest lets ensure_tools take the folder as
        // current, which is why the hanging test sees zero requests.
        fs::create_directories(tools_dir);
        test::write_file(tools_dir / ".pins",
                         tools::pins_text(tools::tool_manifest(app.settings)));
        // ffmpeg and deno only need to exist and exit successfully.
        test::write_script(tools_dir / "ffmpeg", "exit 0");
        test::write_script(tools_dir / "deno", "exit 0");
        test::write_script(tools_dir / "yt-dlp", ytdlp_body);
    }

    test::TempDir dir;
    test::LocalServer release;
    std::atomic<int> requests{0};
    shell::AppHandle app;
    fs::path tools_dir;
    fs::path clips;
};

// The fake yt-dlp logs its arguments. On -U it starts a 600 s background sleep, records that
// child's pid and its own, then waits, so the update hangs until it is killed.
TEST_F(Maintenance, HangingSelfUpdateIsKilledWithItsChildThenCleanUpRuns) {
    const fs::path marks = dir / "marks";
    fs::create_directory(marks);
    install_current_tools("echo \"$@\" > '" + (marks / "args").string() + "'\n" +
                          "if [ \"$1\" = -U ]; then\n"
                          "  sleep 600 &\n"
                          "  echo $! > '" + (marks / "child").string() + "'\n" +
                          "  echo $$ > '" + (marks / "self").string() + "'\n" +
                          "  wait\n"
                          "fi\n");

    // The 1500 ms argument is the only bound on the hanging script here. The task must still
    // return and clean the folder.
    test::run_task(tools::background_maintenance(app, 1500ms));

    // The tools were current: no download was tried.
    EXPECT_EQ(requests.load(), 0);
    ASSERT_TRUE(fs::exists(marks / "self")) << "the self-update did not start";
    // echo "$@" prints the arguments separated by spaces, so exactly "-U\n" means the update got
    // -U and nothing more.
    EXPECT_EQ(test::read_file(marks / "args"), "-U\n");
    const int self = std::stoi(test::read_file(marks / "self"));
    const int child = std::stoi(test::read_file(marks / "child"));
    // Both the shell and its background sleep must end. Killing only the shell would leave the
    // sleep whose pid is in marks/child.
    EXPECT_TRUE(gone_within(self, 10s));
    EXPECT_TRUE(gone_within(child, 10s)) << "the update's own child survived";
    expect_cleaned();
}

TEST_F(Maintenance, FailedToolsSkipTheUpdateButNotTheCleanUp) {
    // Nothing installed and the release server answers 404: ensure_tools fails at once.
    test::run_task(tools::background_maintenance(app, 1500ms));
    // Exactly one request: the first 404 ends ensure_tools without a retry.
    EXPECT_EQ(requests.load(), 1);
    EXPECT_FALSE(fs::exists(tools_dir / "yt-dlp"));
    // The failed install leaves neither a yt-dlp nor a .pins file in the tools folder.
    EXPECT_FALSE(fs::exists(tools_dir / ".pins"));
    expect_cleaned();
}

TEST_F(Maintenance, FailingUpdateGoesUnnoticed) {
    const fs::path mark = dir / "ran";
    install_current_tools("touch '" + mark.string() + "'\necho 'ERROR: no network' >&2\nexit 1");
    // The script exits 1 after writing an error line. The task's result is not examined; the test
    // only needs the script to have run and the clean-up to follow.
    test::run_task(tools::background_maintenance(app));
    EXPECT_TRUE(fs::exists(mark));
    expect_cleaned();
}

TEST_F(Maintenance, NoClipFolderEndsTheTaskQuietly) {
    const fs::path mark = dir / "ran";
    install_current_tools("touch '" + mark.string() + "'");
    // A file where the cache folder should be: the clip folder cannot be made.
    fs::remove_all(dir / "cache");
    // A plain file at the cache path means no folder can be created under it. The task must return
    // without throwing and leave this file untouched.
    test::write_file(dir / "cache", "not a folder");
    test::run_task(tools::background_maintenance(app));
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_EQ(test::read_file(dir / "cache"), "not a folder");
}

}  // namespace
