// upload_window end to end: a 1 GiB clip PUT to a local sink, beside `curl -T` of the same
// file to the same sink in the same run. Prints both rates, the ratio (goal: ours/curl
// >= 0.9) and the program's peak resident memory while the upload ran.
//
// Usage: bench_upload_window [rounds]
#include "app/upload_window.hpp"
#include "support/support.hpp"
#include "tools/clip_folder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t CLIP_SIZE = 1ull << 30;

void make_clip(const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(1 << 20);
    std::uint64_t x = 88172645463325252ull;
    for (std::uint64_t left = CLIP_SIZE; left > 0; left -= chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(chunk.data() + i, &x, 8);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A storage stand-in that reads each request's Content-Length body with a 1 MiB buffer,
// throws it away and answers 200, so that the sender is what is measured.
class Sink {
public:
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 8) != 0)
            throw std::runtime_error("sink cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint64_t last_body() const { return last_body_; }

private:
    void run() {
        std::vector<char> buf(1 << 20);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c, buf);
            ::close(c);
        }
    }
    void serve(int c, std::vector<char>& buf) {
        std::string head;
        std::size_t end;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf.data(), 4096, 0);
            if (n <= 0) return;
            head.append(buf.data(), static_cast<std::size_t>(n));
        }
        std::string lower = head.substr(0, end);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        std::uint64_t length = 0;
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoull(lower.substr(at + 17));
        std::uint64_t got = head.size() - (end + 4);
        while (got < length) {
            ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
        }
        last_body_ = got;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> last_body_{0};
    std::thread thread_;
};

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

double curl_upload(const fs::path& file, const std::string& url) {
    // No 100-continue wait, as our client: the length is announced and the sink reads at once.
    std::vector<std::string> args = {"curl", "-sS", "--fail", "-o", "/dev/null", "-H", "Expect:",
                                     "-H", "Content-Type: video/mp4", "-T", file.string(), url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start curl");
    int status = 0;
    ::waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    return seconds;
}

}  // namespace

int main(int argc, char** argv) try {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    orvi::test::TempDir dir;
    orvi::shell::AppHandle app;
    app.paths.data_home = dir / "data";
    app.paths.cache_home = dir / "cache";
    Sink sink;
    app.settings.storage_upload_prefix = sink.origin() + "/";
    const fs::path folder = orvi::tools::clip_folder(app).value();
    const fs::path master = dir / "master.mp4";
    std::printf("writing a %llu MiB clip...\n", static_cast<unsigned long long>(CLIP_SIZE >> 20));
    make_clip(master);

    double best_ours = 1e9, best_curl = 1e9;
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

        double curl = curl_upload(master, sink.origin() + "/bucket/clip.mp4");
        if (sink.last_body() != CLIP_SIZE) throw std::runtime_error("curl sent a short body");

        std::printf("  round %d: upload_window %7.1f MB/s   curl -T %7.1f MB/s\n", round,
                    CLIP_SIZE / ours / 1e6, CLIP_SIZE / curl / 1e6);
        best_ours = std::min(best_ours, ours);
        best_curl = std::min(best_curl, curl);
    }
    std::printf("best: upload_window %.1f MB/s, curl -T %.1f MB/s, ratio ours/curl %.2f (goal >= 0.9)\n",
                CLIP_SIZE / best_ours / 1e6, CLIP_SIZE / best_curl / 1e6, best_curl / best_ours);
    std::printf("resident memory: %.1f MiB before, peak %.1f MiB during the uploads (clip %llu MiB)\n",
                before_kib / 1024.0, peak_kib / 1024.0,
                static_cast<unsigned long long>(CLIP_SIZE >> 20));
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_upload_window: %s\n", e.what());
    return 1;
}
