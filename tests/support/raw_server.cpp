/*
 * Test helpers built on raw POSIX sockets. RawServer accepts loopback connections one at a time on
 * a background thread and hands each socket to a handler, which must not close it. UploadSink uses
 * it to read an HTTP upload, count the body bytes and answer 200. closed_port gives a port nothing
 * listens on, read_request_head reads up to the blank line within a deadline, and
 * curl_upload_seconds times a curl upload.
 */
#include "support/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <tuple>
#include <utility>

extern char** environ;

namespace orvi::test {
namespace {

// A TCP socket bound to 127.0.0.1 on an ephemeral port; gives the socket and the port.
std::pair<int, int> bind_loopback() {
    // SOCK_CLOEXEC keeps the socket from being inherited by processes spawned later, such as curl.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("cannot make a socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at 0 so the kernel picks a free one; getsockname then reads back the port
    // actually bound.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind to 127.0.0.1");
    }
    return {fd, ntohs(addr.sin_port)};
}

}  // namespace

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
    std::tie(listen_fd_, port_) = bind_loopback();
    if (::listen(listen_fd_, 8) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("raw server could not listen");
    }
    // The thread starts only after listen succeeded, so a throwing constructor never leaves a
    // thread running.
    thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
    // run checks this flag after each poll of at most 50 ms, so the join waits at most about that
    // long plus any handler still running.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

void RawServer::run() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // A timeout returns 0 and leads back to the stop check.
        if (::poll(&p, 1, 50) != 1) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before the handler runs; handlers run on this thread, so connections are served
        // one after another and the socket is closed here once the handler returns.
        ++connections_;
        handler_(fd);
        ::close(fd);
    }
}

// The port was free when bound and nothing listens on it once the socket is closed, so connecting
// to it is expected to fail.
int closed_port() {
    auto [fd, port] = bind_loopback();
    ::close(fd);
    return port;
}

std::optional<std::string> read_request_head(int fd, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    // The time left is recomputed on each pass, so several partial reads together stay within the
    // limit.
    const auto deadline = Clock::now() + limit;
    std::string received;
    char buf[4096];
    // The result may include body bytes received after the blank line; it is nullopt on timeout,
    // poll error, end of stream or recv error.
    while (received.find("\r\n\r\n") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        received.append(buf, static_cast<std::size_t>(n));
    }
    return received;
}

// A 1 MiB buffer used only to drain the body.
UploadSink::UploadSink() : buf_(1 << 20), server_([this](int fd) { serve(fd); }) {}

void UploadSink::serve(int fd) {
    auto received = read_request_head(fd);
    if (!received) return;
    const std::size_t end = received->find("\r\n\r\n");
    std::string lower = received->substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    std::uint64_t length = 0;
    // The head is lowercased so the header match ignores case; 17 is the length of
    // "\r\ncontent-length:", and stoull skips the spaces that follow it. Without the header the
    // length stays 0 and no body is read.
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoull(lower.substr(at + 17));
    // Body bytes that arrived together with the head already count.
    std::uint64_t got = received->size() - (end + 4);
    // A sender that stalls mid-body must not hold the sink for ever.
    const timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // Reading stops at the announced length, at end of stream, or when the 30-second receive
    // timeout makes recv fail; last_body_ records the bytes received either way.
    while (got < length) {
        ssize_t n = ::recv(fd, buf_.data(), buf_.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    last_body_ = got;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

double curl_upload_seconds(const std::filesystem::path& file, const std::string& url) {
    // An empty "Expect:" header stops curl from waiting for a 100 Continue reply; -T sends the
    // file as a PUT, and --fail turns an HTTP error status into a non-zero exit.
    std::vector<std::string> args = {"curl", "-sS", "--fail", "-o", "/dev/null", "-H", "Expect:",
                                     "-H", "Content-Type: video/mp4", "-T", file.string(), url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    using Clock = std::chrono::steady_clock;
    // The measured time includes starting the curl process, not only the transfer.
    const auto start = Clock::now();
    pid_t pid = 0;
    // posix_spawnp looks curl up on PATH and passes this process's environment on.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start curl");
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A signal or a non-zero exit throws, so callers only ever get the time of a completed upload.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    return seconds;
}

}  // namespace orvi::test
