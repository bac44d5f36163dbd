// Upload throughput: our HTTP client's streamed PUT of a 1 GiB file against `curl -T` of the
// same file to the same local sink, in the same run. Prints both rates and the ratio.
//
// Two sinks: a bare socket sink that reads with a large buffer (so the client is what is
// measured), and the cpp-httplib server the tests use (which reads in 4 KiB pieces).
#include "runtime/http.hpp"
#include "support/local_server.hpp"
#include "support/raw_server.hpp"
#include "support/support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using orvi::runtime::HttpClient;

constexpr std::uint64_t FILE_SIZE = 1ull << 30;
constexpr int ROUNDS = 5;

// Seconds for one PUT of the file through our client, reading it 4,096 bytes at a time.
double ours(const fs::path& file, const std::string& url) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the file");
    auto start = Clock::now();
    auto client = HttpClient::create({.timeout = 600s});
    if (!client) throw std::runtime_error(client.error());
    auto answer = orvi::test::run_task(client->put(
        url, {{"Content-Type", "video/mp4"}}, FILE_SIZE,
        [fd](std::span<char> buf) -> std::expected<std::size_t, std::string> {
            ssize_t n = ::read(fd, buf.data(), std::min<std::size_t>(buf.size(), 4096));
            if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
            return static_cast<std::size_t>(n);
        }));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (!answer) throw std::runtime_error(answer.error());
    if (answer->status != 200) throw std::runtime_error("status " + std::to_string(answer->status));
    return seconds;
}

void compare(const char* sink_name, const fs::path& file, const std::string& url,
             const std::function<std::uint64_t()>& received) {
    std::vector<double> ours_s, curl_s;
    for (int round = 0; round < ROUNDS; ++round) {
        double a = ours(file, url);
        if (received && received() != FILE_SIZE) throw std::runtime_error("sink saw a short body");
        double b = orvi::test::curl_upload_seconds(file, url);
        if (received && received() != FILE_SIZE) throw std::runtime_error("sink saw a short body");
        std::printf("  %-12s round %d: ours %7.1f MB/s   curl -T %7.1f MB/s\n", sink_name,
                    round + 1, FILE_SIZE / a / 1e6, FILE_SIZE / b / 1e6);
        ours_s.push_back(a);
        curl_s.push_back(b);
    }
    const double a = orvi::test::median(ours_s), b = orvi::test::median(curl_s);
    std::printf("%-12s median: ours %.1f MB/s, curl -T %.1f MB/s, ratio ours/curl %.2f (goal >= 0.9)\n",
                sink_name, FILE_SIZE / a / 1e6, FILE_SIZE / b / 1e6, b / a);
}

}  // namespace

int main() try {
    orvi::test::TempDir dir;
    const fs::path file = dir / "upload.bin";
    std::printf("writing a %llu MiB file...\n", static_cast<unsigned long long>(FILE_SIZE >> 20));
    orvi::test::write_random_file(file, FILE_SIZE, 1);

    {
        orvi::test::UploadSink sink;
        compare("socket sink", file, sink.url("/sink"), [&] { return sink.last_body(); });
    }
    {
        orvi::test::LocalServer server;
        std::atomic<std::uint64_t> last{0};
        server.server().Put("/sink", [&](const httplib::Request&, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
            std::uint64_t n = 0;
            reader([&](const char*, std::size_t len) {
                n += len;
                return true;
            });
            last = n;
            res.status = 200;
        });
        server.start();
        compare("httplib sink", file, server.url("/sink"), [&] { return last.load(); });
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_http_put: %s\n", e.what());
    return 1;
}
