// yt_page end to end: a 2 MB watch page from a local server, beside curl fetching the same
// address with the same headers in the same run. Prints medians and the ratio (goal:
// ours/curl <= 1.2). curl's figure is its own transfer time (-w %{time_total}), so its
// process start-up is not counted against it.
//
// Usage: bench_yt_page_fetch [rounds]   (default 51)
#include "app/user_agent.hpp"
#include "app/yt_page.hpp"
#include "support/local_server.hpp"
#include "support/support.hpp"
#include "support/tool_folders.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t PAGE_SIZE = 2'000'000;
constexpr const char* VIDEO_ID = "dQw4w9WgXcQ";

std::string make_page() {
    std::string page = "<!DOCTYPE html><html><head><title>A video</title></head><body>";
    std::uint64_t x = 88172645463325252ull;
    while (page.size() < PAGE_SIZE - 20) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        page += "<p>";
        for (int i = 0; i < 60; ++i) page += static_cast<char>('a' + (x >> (i % 58)) % 26);
        page += " \xc3\xa9</p>\n";
    }
    page.resize(PAGE_SIZE - 14, ' ');
    page += "</body></html>";
    return page;
}

double curl_fetch(const std::string& url, const std::string& output) {
    std::string cmd = "curl -sS --fail -o '" + output + "' -w '%{time_total}' -A '" +
                      std::string(orvi::app::BROWSER_USER_AGENT) +
                      "' -H 'Accept-Language: en-US,en;q=0.9' -H 'Cookie: TQBFBXR=ZMQ+3' '" + url + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("cannot start curl");
    char buf[64] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe.get());
    if (n == 0) throw std::runtime_error("curl failed");
    return std::strtod(buf, nullptr);
}

}  // namespace

int main(int argc, char** argv) try {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 51;
    orvi::test::TempDir dir;
    orvi::shell::AppHandle app;
    app.paths.data_home = dir / "data";
    app.paths.cache_home = dir / "cache";
    // Nothing may reach out: tool downloads point at a closed local port.
    app.settings.tool_release_origin = "http://127.0.0.1:9";

    // A current tools folder with a stand-in yt-dlp, so that the prefetch each call starts
    // runs as it would (tools check, probe, info file) without the network.
    orvi::test::install_fake_tools(app, "echo '{}'");

    const std::string page = make_page();
    orvi::test::LocalServer server;
    server.server().Get("/watch", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(page, "text/html; charset=utf-8");
    });
    server.start();
    app.settings.watch_page_base = server.url("/watch");
    const std::string url = server.url(std::string("/watch?v=") + VIDEO_ID + "&hl=en");

    // A second reference that, like yt_page, puts the whole body into memory: a file on
    // the RAM-backed /dev/shm.
    const std::filesystem::path in_memory = std::filesystem::path("/dev/shm") / ("orvi-bench-page-" + std::to_string(::getpid()));
    std::vector<double> ours, fetch_only, curl, curl_memory;
    for (int round = 0; round < rounds; ++round) {
        {
            // The request alone, without the prefetch that yt_page starts beside it.
            auto start = Clock::now();
            auto fetch = orvi::app::fetch_watch_page(app.settings.watch_page_base, VIDEO_ID);
            auto text = orvi::test::run_task(std::move(fetch));
            fetch_only.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (!text) throw std::runtime_error(text.error());
        }
        auto start = Clock::now();
        auto text = orvi::test::run_task(orvi::app::yt_page(app, VIDEO_ID));
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!text) throw std::runtime_error(text.error());
        if (*text != page) throw std::runtime_error("the page arrived changed");
        curl.push_back(curl_fetch(url, "/dev/null"));
        curl_memory.push_back(curl_fetch(url, in_memory.string()));
    }
    const double a = orvi::test::median(ours), f = orvi::test::median(fetch_only), b = orvi::test::median(curl);
    std::printf("2 MB watch page, %d rounds (medians)\n", rounds);
    std::printf("  yt_page                 %.2f ms\n", a * 1e3);
    std::printf("  request alone           %.2f ms\n", f * 1e3);
    std::printf("  curl -o /dev/null       %.2f ms  (holds no body in memory)\n", b * 1e3);
    const double m = orvi::test::median(curl_memory);
    std::printf("  curl -o /dev/shm/…      %.2f ms  (holds the body in memory)\n", m * 1e3);
    std::printf("  ratio yt_page/curl      %.2f  (goal <= 1.2, against /dev/null)\n", a / b);
    std::printf("  ratio yt_page/curl shm  %.2f\n", a / m);
    std::filesystem::remove(in_memory);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_yt_page_fetch: %s\n", e.what());
    return 1;
}
