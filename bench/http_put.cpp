// Upload throughput: our HTTP client's streamed PUT of a 1 GiB file against `curl -T` of the
// same file to the same local sink, in the same run. Prints both rates and the ratio.
//
// Two sinks: a bare socket sink that reads with a large buffer (so the client is what is
// measured), and the cpp-httplib server the tests use (which reads in 4 KiB pieces).
#include "runtime/http.hpp"
#include "support/local_server.hpp"
#include "support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using orvi::runtime::HttpClient;

constexpr std::uint64_t FILE_SIZE = 1ull << 30;
constexpr int ROUNDS = 3;

void make_file(const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(1 << 20);
    std::uint64_t state = 1;
    for (std::uint64_t left = FILE_SIZE; left > 0; left -= chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); i += 8) {
            state += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            z ^= z >> 31;
            std::memcpy(chunk.data() + i, &z, 8);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Accepts connections one after another; each carries one request with a Content-Length
// body, which is read with a 1 MiB buffer and thrown away.
class SocketSink {
public:
    SocketSink() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 8) != 0)
            throw std::runtime_error("sink could not listen");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SocketSink() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sink"; }
    std::uint64_t last_body() const { return last_body_; }

private:
    void run() {
        std::vector<char> buf(1 << 20);
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd, buf);
            ::close(fd);
        }
    }
    void serve(int fd, std::vector<char>& buf) {
        std::string head;
        std::size_t end;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, buf.data(), 4096, 0);
            if (n <= 0) return;
            head.append(buf.data(), static_cast<std::size_t>(n));
        }
        std::uint64_t length = 0;
        std::string lower = head.substr(0, end);
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoull(lower.substr(at + 17));
        std::uint64_t got = head.size() - (end + 4);
        while (got < length) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
        }
        last_body_ = got;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> last_body_{0};
    std::thread thread_;
};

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

// Seconds for `curl -T` of the same file (without the 100-continue wait, as ours).
double reference(const fs::path& file, const std::string& url) {
    std::vector<std::string> args = {"curl", "-sS", "--fail", "-o", "/dev/null", "-H",
                                     "Expect:", "-H", "Content-Type: video/mp4", "-T",
                                     file.string(), url};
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

void compare(const char* sink_name, const fs::path& file, const std::string& url,
             const std::function<std::uint64_t()>& received) {
    double best_ours = 1e9, best_curl = 1e9;
    for (int round = 0; round < ROUNDS; ++round) {
        double a = ours(file, url);
        if (received && received() != FILE_SIZE) throw std::runtime_error("sink saw a short body");
        double b = reference(file, url);
        if (received && received() != FILE_SIZE) throw std::runtime_error("sink saw a short body");
        std::printf("  %-12s round %d: ours %7.1f MB/s   curl -T %7.1f MB/s\n", sink_name,
                    round + 1, FILE_SIZE / a / 1e6, FILE_SIZE / b / 1e6);
        best_ours = std::min(best_ours, a);
        best_curl = std::min(best_curl, b);
    }
    std::printf("%-12s best: ours %.1f MB/s, curl -T %.1f MB/s, ratio ours/curl %.2f\n",
                sink_name, FILE_SIZE / best_ours / 1e6, FILE_SIZE / best_curl / 1e6,
                best_curl / best_ours);
}

}  // namespace

int main() try {
    orvi::test::TempDir dir;
    const fs::path file = dir / "upload.bin";
    std::printf("writing a %llu MiB file...\n", static_cast<unsigned long long>(FILE_SIZE >> 20));
    make_file(file);

    {
        SocketSink sink;
        compare("socket sink", file, sink.url(), [&] { return sink.last_body(); });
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
