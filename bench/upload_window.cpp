// upload_window end to end: a 1 GiB clip PUT to a local sink, beside `curl -T` of the same
// file to the same sink in the same run. Prints both rates, the ratio (goal: ours/curl
// >= 0.9) and the program's peak resident memory while the upload ran.
//
// Usage: bench_upload_window [rounds]   (default 5)
#include "app/upload_window.hpp"
#include "support/raw_server.hpp"
#include "support/support.hpp"
#include "tools/clip_folder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t CLIP_SIZE = 1ull << 30;

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field) + 1));
    return -1;
}

// Lets VmHWM report the peak from here on rather than since the program started.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main(int argc, char** argv) try {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    orvi::test::TempDir dir;
    orvi::shell::AppHandle app;
    app.paths.data_home = dir / "data";
    app.paths.cache_home = dir / "cache";
    orvi::test::UploadSink sink;
    app.settings.storage_upload_prefix = sink.origin() + "/";
    const fs::path folder = orvi::tools::clip_folder(app).value();
    const fs::path master = dir / "master.mp4";
    std::printf("writing a %llu MiB clip...\n", static_cast<unsigned long long>(CLIP_SIZE >> 20));
    orvi::test::write_random_file(master, CLIP_SIZE, 2);

    std::vector<double> ours_s, curl_s;
    long peak_kib = 0;
    const long before_kib = status_kib("VmRSS:");
    for (int round = 1; round <= rounds; ++round) {
        // The command deletes what it sent; a fresh hard link per round keeps the bytes.
        const fs::path clip = folder / ("clip-" + std::to_string(round) + ".mp4");
        fs::create_hard_link(master, clip);

        reset_peak_rss();
        auto start = Clock::now();
        auto result = orvi::test::run_task(
            orvi::app::upload_window(app, clip.string(), sink.origin() + "/bucket/clip.mp4"));
        double ours = std::chrono::duration<double>(Clock::now() - start).count();
        peak_kib = std::max(peak_kib, status_kib("VmHWM:"));
        if (!result) throw std::runtime_error(result.error());
        if (sink.last_body() != CLIP_SIZE || fs::exists(clip))
            throw std::runtime_error("the sink saw a short body or the clip stayed");

        double curl = orvi::test::curl_upload_seconds(master, sink.origin() + "/bucket/clip.mp4");
        if (sink.last_body() != CLIP_SIZE) throw std::runtime_error("curl sent a short body");

        std::printf("  round %d: upload_window %7.1f MB/s   curl -T %7.1f MB/s\n", round,
                    CLIP_SIZE / ours / 1e6, CLIP_SIZE / curl / 1e6);
        ours_s.push_back(ours);
        curl_s.push_back(curl);
    }
    const double a = orvi::test::median(ours_s), b = orvi::test::median(curl_s);
    std::printf("median: upload_window %.1f MB/s, curl -T %.1f MB/s, ratio ours/curl %.2f (goal >= 0.9)\n",
                CLIP_SIZE / a / 1e6, CLIP_SIZE / b / 1e6, b / a);
    std::printf("resident memory: %.1f MiB before, peak %.1f MiB during the uploads (clip %llu MiB)\n",
                before_kib / 1024.0, peak_kib / 1024.0,
                static_cast<unsigned long long>(CLIP_SIZE >> 20));
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_upload_window: %s\n", e.what());
    return 1;
}
