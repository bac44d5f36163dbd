#pragma once
// A bare TCP listener on 127.0.0.1 for server behaviour that a well-mannered HTTP server
// library will not produce, and a sink built on it that reads upload bodies with a large
// buffer (so that the sender is what a benchmark measures), with `curl -T` as the sender
// to compare against.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvi::test {

// Accepts connections on an ephemeral port, one after another on its own thread, and hands
// each to the handler; the connection is closed when the handler returns. The accept loop
// polls with short timeouts, so that the destructor stops and joins it promptly.
class RawServer {
public:
    using Handler = std::function<void(int fd)>;

    explicit RawServer(Handler handler);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT", without a trailing slash.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(std::string_view path) const { return origin() + std::string(path); }
    // Connections accepted so far.
    int connections() const { return connections_; }

private:
    void run();

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A port on 127.0.0.1 that nobody listens on: bound, then closed again.
int closed_port();

// Reads from a connection until the end of a request head, waiting at most `limit` in all.
// Gives everything read (the head and whatever body bytes came with it), or nothing when
// the peer closed or the time ran out first.
std::optional<std::string> read_request_head(
    int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A storage stand-in: each connection carries one request whose Content-Length body is
// read with a 1 MiB buffer and thrown away, then answered 200.
class UploadSink {
public:
    UploadSink();

    std::string origin() const { return server_.origin(); }
    std::string url(std::string_view path) const { return server_.url(path); }
    // The body bytes of the last request served.
    std::uint64_t last_body() const { return last_body_; }

private:
    void serve(int fd);

    std::vector<char> buf_;
    std::atomic<std::uint64_t> last_body_{0};
    RawServer server_;  // last: its thread stops before the buffer goes
};

// Seconds for `curl -T` of the file to the address, without the 100-continue wait (as our
// client: the length is announced and the sink reads at once). Throws when curl fails.
double curl_upload_seconds(const std::filesystem::path& file, const std::string& url);

}  // namespace orvi::test
