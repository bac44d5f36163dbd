// An install pass of realistic-size tool archives from a local release server, against
// the same work done by curl + sha256sum + bsdtar on the same files in the same run; and
// the cost of an ensure_tools call when the tools are already current.
#include "tools/digest.hpp"
#include "tools/tools.hpp"

#include "support/local_server.hpp"
#include "support/support.hpp"
#include "support/tools_archives.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace orvi;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric or negative argument becomes one round, as atoi's 0 or the negative count is
    // lifted by max; the default is three.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::size_t mb = 1024 * 1024;

    std::fprintf(stderr, "building archives...\n");
    // Incompressible payloads, as real executables nearly are once packed.
    const std::string ffmpeg = test::random_bytes(90 * mb, 1);
    const std::string ffmpeg_tar = test::make_tar_xz(
        {{.path = "ffmpeg-bench/", .directory = true},
         {.path = "ffmpeg-bench/LICENSE.txt", .content = "GPL\n"},
         {.path = "ffmpeg-bench/bin/ffprobe", .content = test::random_bytes(2 * mb, 2)},
         {.path = "ffmpeg-bench/bin/ffmpeg", .content = ffmpeg}},
        0);
    const std::string deno_zip = test::make_zip(
        {{.path = "deno", .content = test::random_bytes(45 * mb, 3)},
         {.path = "README.md", .content = "Deno\n", .stored = true}});
    const std::string ytdlp = test::random_bytes(15 * mb, 4);

    // The map sits behind a shared pointer that the handler below copies, so the served bytes live
    // as long as the handler does.
    auto files = std::make_shared<std::map<std::string, std::string>>();
    (*files)["/ffmpeg.tar.xz"] = ffmpeg_tar;
    (*files)["/deno.zip"] = deno_zip;
    (*files)["/yt-dlp_linux"] = ytdlp;

    test::LocalServer server;
    server.server().Get(".*", [files](const httplib::Request& req, httplib::Response& res) {
        auto it = files->find(req.path);
        if (it == files->end()) {
            res.status = 404;
            return;
        }
        // The content provider keeps this pointer; it stays valid because map elements do not move
        // and the map is not changed once the server starts.
        const std::string* bytes = &it->second;
        res.set_content_provider(bytes->size(), "application/octet-stream",
                                 [bytes](std::size_t offset, std::size_t length,
                                         httplib::DataSink& sink) {
                                     // Each call writes at most what is left from offset, so with
                                     // 10 bytes, offset 8 and length 4 only 2 bytes are written.
                                     sink.write(bytes->data() + offset,
                                                std::min(length, bytes->size() - offset));
                                     return true;
                                 });
    });
    server.start();

    // Each pin is the SHA-256 of the exact bytes the server sends; the two archive entries list
    // one member pair each, while the yt-dlp entry lists none and gives a file_name instead.
    const tools::ToolSource source{
        .manifest = {{.url = server.url("/ffmpeg.tar.xz"),
                      .archive_members = {{"ffmpeg-bench/bin/ffmpeg", "ffmpeg"}},
                      .pin = tools::sha256_hex(ffmpeg_tar),
                      .file_name = ""},
                     {.url = server.url("/deno.zip"),
                      .archive_members = {{"deno", "deno"}},
                      .pin = tools::sha256_hex(deno_zip),
                      .file_name = ""},
                     {.url = server.url("/yt-dlp_linux"),
                      .archive_members = {},
                      .pin = tools::sha256_hex(ytdlp),
                      .file_name = "yt-dlp"}},
        .ca_file = std::nullopt,
    };
    // Counts the archive bytes as served, in MiB, not the extracted size; the printed rates are
    // this total divided by the median time.
    const double total_mb =
        double(ffmpeg_tar.size() + deno_zip.size() + ytdlp.size()) / double(mb);

    test::TempDir dir;
    shell::AppHandle app;
    app.paths.data_home = dir / "data";
    // Removing this folder under data_home before each of our runs makes every timed pass start
    // without installed tools.
    const fs::path tools_dir = dir / "data" / "online.velquin.desktop" / "tools";
    runtime::Runtime rt(2);

    const fs::path ref = dir / "reference";
    // The reference does the same work by hand: three downloads, one hash run over all three
    // files, and extraction of the same two members; set -e makes any failing step end the script
    // nonzero, and rm -rf first clears the previous round's files.
    const std::string reference_script =
        "set -e; d='" + ref.string() + "'; rm -rf \"$d\"; mkdir -p \"$d/out\"; " +
        "curl -sSf -o \"$d/ffmpeg.tar.xz\" '" + server.url("/ffmpeg.tar.xz") + "'; " +
        "curl -sSf -o \"$d/deno.zip\" '" + server.url("/deno.zip") + "'; " +
        "curl -sSf -o \"$d/yt-dlp\" '" + server.url("/yt-dlp_linux") + "'; " +
        "sha256sum \"$d/ffmpeg.tar.xz\" \"$d/deno.zip\" \"$d/yt-dlp\" > /dev/null; " +
        "bsdtar -xf \"$d/ffmpeg.tar.xz\" -C \"$d/out\" ffmpeg-bench/bin/ffmpeg; " +
        "bsdtar -xf \"$d/deno.zip\" -C \"$d/out\" deno";
    // std::system passes the string to a shell, so the script is wrapped in double quotes with
    // every double quote, backslash and $ escaped to reach sh -c unchanged; for example "$d"
    // becomes \"\$d\".
    const std::string reference_cmd = "sh -c \"" + [&] {
        std::string escaped;
        for (char c : reference_script) {
            if (c == '"' || c == '\\' || c == '$') escaped.push_back('\\');
            escaped.push_back(c);
        }
        return escaped;
    }() + "\"";

    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
        // Alternate the order so neither side always runs on a warm cache.
        for (int side = 0; side < 2; ++side) {
            // Side 0 runs ours when i is even and the reference when i is odd, so round 0 runs
            // ours first, round 1 the reference first, and so on.
            if ((side == 0) == (i % 2 == 0)) {
                fs::remove_all(tools_dir);
                auto t0 = Clock::now();
                auto r = test::run_task(rt, tools::ensure_tools(app, source));
                const double s = seconds_since(t0);
                if (!r) {
                    std::fprintf(stderr, "install pass failed: %s\n", r.error().c_str());
                    return 1;
                }
                ours.push_back(s);
            } else {
                auto t0 = Clock::now();
                if (std::system(reference_cmd.c_str()) != 0) {
                    std::fprintf(stderr, "reference run failed\n");
                    return 1;
                }
                theirs.push_back(seconds_since(t0));
            }
        }
    }
    const double ours_s = orvi::test::median(ours);
    const double theirs_s = orvi::test::median(theirs);
    std::printf("install pass: %.1f MB of archives, %d rounds (medians)\n", total_mb, rounds);
    std::printf("  ensure_tools              %7.3f s  (%.0f MB/s)\n", ours_s, total_mb / ours_s);
    std::printf("  curl+sha256sum+bsdtar     %7.3f s  (%.0f MB/s)\n", theirs_s,
                total_mb / theirs_s);
    // A ratio of at least 0.9 means ours takes at most about 1.11 times the reference time, since
    // 1 / 0.9 is about 1.11.
    std::printf("  ratio reference/ours      %7.2f  (goal >= 0.9)\n", theirs_s / ours_s);

    // Already current: the CA bundle check, the ".pins" read and three file tests.
    const int calls = 500;
    // All 500 calls run in one coroutine with co_await, so run_task is entered once rather than
    // per call; the tools are current because every round ran one install pass and nothing removed
    // tools_dir afterwards.
    auto timings = test::run_task(rt, [&]() -> runtime::Task<std::vector<double>> {
        std::vector<double> us;
        us.reserve(calls);
        for (int i = 0; i < calls; ++i) {
            auto t0 = Clock::now();
            auto r = co_await tools::ensure_tools(app, source);
            us.push_back(seconds_since(t0) * 1e6);
            // A failed call stops the loop after its time is recorded, so a failure before the
            // last call leaves fewer entries than calls for the check below.
            if (!r) break;
        }
        co_return us;
    }());
    if (timings.size() != std::size_t(calls)) {
        std::fprintf(stderr, "current-state call failed\n");
        return 1;
    }
    // After sorting, index size/2 is the median and size*9/10 the 90th percentile, which are
    // entries 250 and 450 of 500.
    std::sort(timings.begin(), timings.end());
    std::printf("already-current ensure_tools: median %.0f us, p90 %.0f us over %d calls "
                "(goal < 500 us)\n",
                timings[timings.size() / 2], timings[timings.size() * 9 / 10], calls);
    return 0;
}
