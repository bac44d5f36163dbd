// The HTTP client against real local servers: bodies, statuses, time limits before and
// during the body, redirects, headers, TLS trust, and streamed uploads.
#include "runtime/http.hpp"
#include "support/local_server.hpp"
#include "support/raw_server.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

namespace orvi {
namespace {

using namespace std::chrono_literals;
using runtime::HttpClient;
using runtime::HttpHeader;
using runtime::HttpOptions;
using runtime::HttpResponse;
using test::Gate;
using test::LocalServer;
using test::RawServer;
using test::TempDir;
namespace fs = std::filesystem;

// Wraps an OpenSSL digest context for SHA-256. Feed bytes with update in any number of pieces,
// then call hex once, because hex finalizes the digest.
class Sha256 {
public:
    // The unique_ptr owns the context and frees it with EVP_MD_CTX_free when the object goes. The
    // init call fixes the algorithm to SHA-256 before any update.
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    }
    void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
    // Each digest byte becomes two lowercase hex digits, high nibble first. For example, 0xA7
    // gives 'a' (0xA7 >> 4 = 10) and then '7' (0xA7 & 15 = 7). SHA-256 gives 32 bytes, so the
    // result has 64 characters.
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &len);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < len; ++i) {
            out += digits[md[i] >> 4];
            out += digits[md[i] & 15];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Writes `size` pseudo-random bytes and returns their SHA-256.
std::string make_random_file(const fs::path& path, std::uint64_t size) {
    // The hash is fed the very pieces write_random_file writes, so the digest matches the file
    // without reading it back. The fixed seed 42 makes the content the same on every run.
    Sha256 sha;
    test::write_random_file(path, size, 42, [&](std::span<const char> piece) {
        sha.update(piece.data(), piece.size());
    });
    return sha.hex();
}

// A body source reading the file in pieces of at most 4,096 bytes, as an upload does.
runtime::BodySource file_source(int fd) {
    // Each call fills at most 4,096 bytes even when the buffer is larger, and returns the count
    // read; 0 means end of file. A read interrupted by a signal (EINTR) is retried. Any other
    // failure ends the source with the strerror text.
    return [fd](std::span<char> buf) -> std::expected<std::size_t, std::string> {
        const std::size_t want = std::min<std::size_t>(buf.size(), 4096);
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), want);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
        }
    };
}

// Returns the number from a "Key: value kB" line of /proc/self/status, in KiB, or -1 when no line
// has that key. Requiring ':' right after the key keeps a longer key with the same start from
// matching. stol skips the spaces and stops at " kB".
long proc_status_kb(std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// Every failure to send a request is expected to start with this text, so tests compare against it
// before looking at the reason.
std::string sending_prefix(const std::string& url) {
    return "error sending request for url (" + url + "): ";
}

// Turns a failed creation into an exception, so tests can hold the client by value. The test
// framework reports the uncaught exception as a failure.
HttpClient make_client(HttpOptions options) {
    auto client = HttpClient::create(std::move(options));
    if (!client) throw std::runtime_error(client.error());
    return std::move(*client);
}

// Runs the client's GET task to completion on the test runtime. The result is the response, or the
// error text when the request could not be sent.
std::expected<HttpResponse, std::string> get(HttpClient& client, const std::string& url,
                                             std::vector<HttpHeader> headers = {}) {
    return test::run_task(client.get(url, std::move(headers)));
}

// ---------------------------------------------------------------------------- GET

TEST(HttpGet, ReadsWholeBodiesTextAndBinary) {
    // 4,096 rounds of all 256 byte values make 1 MiB holding zero bytes and every high byte, so
    // any text-only handling of the body would show.
    std::string binary;
    for (int round = 0; round < 4096; ++round)
        for (int b = 0; b < 256; ++b) binary.push_back(static_cast<char>(b));
    const std::string text = "hello, world\n";

    LocalServer server;
    server.server().Get("/text", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(text, "text/plain");
    });
    server.server().Get("/binary", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(binary, "application/octet-stream");
    });
    server.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("", "text/plain");
    });
    server.start();

    // expected refers to text, binary or empty, and all three outlive the loop that reads the
    // cases.
    struct Case {
        std::string path;
        const std::string& expected;
    };
    const std::string empty;
    auto client = make_client({.timeout = 30s});
    for (const Case& c : {Case{"/text", text}, Case{"/binary", binary}, Case{"/empty", empty}}) {
        SCOPED_TRACE(c.path);
        auto answer = get(client, server.url(c.path));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->reason, "OK");
        EXPECT_EQ(answer->final_url, server.url(c.path));
        EXPECT_FALSE(answer->body_error);
        EXPECT_EQ(answer->body.size(), c.expected.size());
        // Comparing inside EXPECT_TRUE keeps a failure from printing both megabyte-sized bodies.
        // The size check above already reports a length mismatch.
        EXPECT_TRUE(answer->body == c.expected);
    }
}

TEST(HttpGet, OneClientServesSeveralRequestsOverOneConnection) {
    std::mutex mutex;
    std::set<int> ports;
    LocalServer server;  // after what its handlers touch, so it stops first
    server.server().Get(R"(/n/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        // The remote port tells one client connection from another. One port after three requests
        // means the client kept and reused the same connection.
        ports.insert(req.remote_port);
        res.set_content("n" + req.matches[1].str(), "text/plain");
    });
    server.start();

    auto client = make_client({.timeout = 30s});
    for (int i = 0; i < 3; ++i) {
        auto answer = get(client, server.url("/n/" + std::to_string(i)));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->body, "n" + std::to_string(i));
    }
    // Read without the mutex, after all three answers have arrived, so no handler is still writing
    // the set.
    EXPECT_EQ(ports.size(), 1u) << "the client's requests should share a connection";
}

TEST(HttpGet, ReportsStatusesWithReasonAndFailureText) {
    struct Case {
        int status;
        std::string reason;
        std::optional<std::string> failure_kind;  // "client error" / "server error"
    };
    // Statuses from 400 to 499 are client errors and 500 to 599 are server errors. 418 and 599
    // have no known phrase, so the placeholder reason is expected.
    const std::vector<Case> cases = {
        {200, "OK", std::nullopt},
        {204, "No Content", std::nullopt},
        {300, "Multiple Choices", std::nullopt},  // no Location: the answer itself
        {403, "Forbidden", "client error"},
        {404, "Not Found", "client error"},
        {418, "<unknown status code>", "client error"},
        {503, "Service Unavailable", "server error"},
        {599, "<unknown status code>", "server error"},
    };
    LocalServer server;
    server.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1].str());
        // A 204 answer carries no body, so none is set and the expected body is empty.
        if (res.status != 204) res.set_content("page for " + req.matches[1].str(), "text/plain");
    });
    server.start();

    auto client = make_client({.timeout = 30s});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string url = server.url("/status/" + std::to_string(c.status));
        auto answer = get(client, url);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->reason, c.reason);
        EXPECT_EQ(answer->body, c.status == 204 ? "" : "page for " + std::to_string(c.status));
        EXPECT_FALSE(answer->body_error);
        // status_failure builds the failure text from the status and the final URL, and gives
        // nullopt for statuses that are not failures.
        auto failure = runtime::status_failure(answer->status, answer->final_url);
        if (c.failure_kind) {
            EXPECT_EQ(failure, "HTTP status " + *c.failure_kind + " (" + std::to_string(c.status) +
                                   " " + c.reason + ") for url (" + url + ")");
        } else {
            EXPECT_EQ(failure, std::nullopt);
        }
    }
}

TEST(HttpStatus, FailureTextOnlyFrom400To599) {
    struct Case {
        long status;
        std::optional<std::string> text;
    };
    // Cases at the edges: 399 and 600 fall just outside the failure range, 0 is no status at all,
    // and 499 and 599 have no phrase but still fail.
    const std::vector<Case> cases = {
        {200, std::nullopt},
        {399, std::nullopt},
        {400, "HTTP status client error (400 Bad Request) for url (https://h/)"},
        {499, "HTTP status client error (499 <unknown status code>) for url (https://h/)"},
        {500, "HTTP status server error (500 Internal Server Error) for url (https://h/)"},
        {599, "HTTP status server error (599 <unknown status code>) for url (https://h/)"},
        {600, std::nullopt},
        {0, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(runtime::status_failure(c.status, "https://h/"), c.text);
    // reason_phrase knows 413 and 308, while 306, which has no phrase, gets the placeholder.
    EXPECT_EQ(runtime::reason_phrase(413), "Content Too Large");
    EXPECT_EQ(runtime::reason_phrase(308), "Permanent Redirect");
    EXPECT_EQ(runtime::reason_phrase(306), "<unknown status code>");
}

TEST(HttpGet, TimeLimitBeforeTheAnswerIsASendFailure) {
    // The handler blocks on the gate, so no answer can come within the client's 500 ms limit and
    // the request fails before any status arrives.
    Gate gate{10s};
    LocalServer server;
    server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        res.set_content("too late", "text/plain");
    });
    server.start();

    auto client = make_client({.timeout = 500ms});
    auto answer = get(client, server.url("/slow"));
    // Opening the gate after the client gave up lets the blocked handler return, so the server can
    // stop when the test ends.
    gate.open();
    ASSERT_FALSE(answer) << "status " << answer->status;
    EXPECT_TRUE(answer.error().starts_with(sending_prefix(server.url("/slow")))) << answer.error();
    EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
    // The error text is expected to stay on a single line.
    EXPECT_EQ(answer.error().find('\n'), std::string::npos);
}

TEST(HttpGet, FailureDuringTheBodyIsABodyError) {
    struct Case {
        std::string name;
        bool stall;  // stall past the limit, or drop the connection
        std::string reason_part;
    };
    // The server announces 2,000 bytes but sends only 1,000. With stall, it then waits on the gate
    // past the 500 ms limit. With drop, it closes at once, leaving 2,000 - 1,000 = 1,000 bytes
    // unread.
    const std::vector<Case> cases = {
        {"stall", true, "timed out"},
        {"drop", false, "1000 bytes remaining"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate{10s};
        LocalServer server;
        const std::string half(1000, 'x');
        server.server().Get("/half", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                2000, "text/plain", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // The first call, at offset 0, writes the first half. Any later call ends the
                    // body, after the gate wait when stalling.
                    if (offset == 0) return sink.write(half.data(), half.size());
                    if (c.stall) gate.wait();
                    return false;  // closes the connection with the body unfinished
                });
        });
        server.start();

        auto client = make_client({.timeout = 500ms});
        auto answer = get(client, server.url("/half"));
        gate.open();
        // The status line and headers arrived within the limit, so the request itself succeeds.
        // The failure appears only in body_error.
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, 200);
        ASSERT_TRUE(answer->body_error);
        EXPECT_TRUE(answer->body_error->starts_with("error reading response body for url (" +
                                                    server.url("/half") + "): "))
            << *answer->body_error;
        EXPECT_NE(answer->body_error->find(c.reason_part), std::string::npos) << *answer->body_error;
    }
}

TEST(HttpGet, ConnectionRefusedNamesTheAddress) {
    // closed_port supplies the port for this URL. The client's error text should be the send
    // prefix followed by "Connection refused".
    const std::string url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x";
    auto client = make_client({.timeout = 10s});
    auto answer = get(client, url);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), sending_prefix(url) + "Connection refused");
}

TEST(HttpGet, ProxySettingsOfTheEnvironmentAreNotUsed) {
    // A proxy that would refuse every connection: the request must go straight through.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(test::closed_port());
    // Every common proxy variable points at the refusing address, and no_proxy is cleared so local
    // addresses are not exempted. Success therefore shows that the client ignores them.
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        ::setenv(name, proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    LocalServer server;
    server.server().Get("/direct", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("direct", "text/plain");
    });
    server.start();
    auto client = make_client({.timeout = 10s});
    auto answer = get(client, server.url("/direct"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, "direct");
}

TEST(HttpGet, FollowsTenRedirectsButNotEleven) {
    LocalServer server;
    // /hop/n redirects to /hop/n-1 until 0 answers. The status cycles by n % 5: for example 10
    // gives 301, 9 gives 308, 8 gives 307, 7 gives 303 and 6 gives 302. So /hop/10 needs ten
    // redirects and /hop/11 needs eleven.
    server.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        int n = std::stoi(req.matches[1].str());
        if (n == 0) {
            res.set_content("arrived", "text/plain");
            return;
        }
        static constexpr int kinds[] = {301, 302, 303, 307, 308};
        res.set_redirect("/hop/" + std::to_string(n - 1), kinds[n % 5]);
    });
    server.start();

    auto client = make_client({.timeout = 30s});
    auto ten = get(client, server.url("/hop/10"));
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ(ten->status, 200);
    EXPECT_EQ(ten->body, "arrived");
    EXPECT_EQ(ten->final_url, server.url("/hop/0"));

    auto eleven = get(client, server.url("/hop/11"));
    ASSERT_FALSE(eleven) << "status " << eleven->status;
    // Only the start up to /hop/ is checked, so the test holds whichever hop's URL the error
    // names.
    EXPECT_TRUE(eleven.error().starts_with("error sending request for url (" + server.origin() +
                                           "/hop/"))
        << eleven.error();
    EXPECT_NE(eleven.error().find("too many redirects"), std::string::npos) << eleven.error();
}

TEST(HttpGet, SendsUserAgentExactlyWhenSet) {
    LocalServer server;
    // The body reports the User-Agent header, or "none" when it is absent. /via redirects here to
    // check the header after a redirect too.
    server.server().Get("/ua", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.has_header("User-Agent") ? "UA=" + req.get_header_value("User-Agent")
                                                     : "none",
                        "text/plain");
    });
    server.server().Get("/via", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/ua");
    });
    server.start();

    struct Case {
        std::optional<std::string> user_agent;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "none"},
        {"Mozilla/5.0 (X11; Linux x86_64) Test/1.0", "UA=Mozilla/5.0 (X11; Linux x86_64) Test/1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        auto client = make_client({.timeout = 30s, .user_agent = c.user_agent});
        for (const char* path : {"/ua", "/via"}) {  // also after a redirect
            auto answer = get(client, server.url(path));
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->body, c.expected) << path;
        }
    }
}

TEST(HttpGet, SendsTheGivenHeadersAndNoOthersOfItsOwn) {
    // A bare server sees the request head exactly as sent (the server library would drop
    // a header with an empty value).
    std::string head;
    // The handler gets the accepted socket, reads the request head as sent, and answers with a
    // fixed two-byte response that closes the connection.
    RawServer server([&](int fd) {
        auto received = test::read_request_head(fd);
        if (!received) return;
        head = std::move(*received);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    });

    auto client = make_client({.timeout = 30s});
    auto answer = get(client, server.url("/h"),
                      {{"Accept-Language", "en-US,en;q=0.9"},
                       {"Cookie", "TQBFBXR=ZMQ+3"},
                       {"X-Empty", ""}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, "ok");

    std::vector<std::string> lines;
    // Splits the head at each CRLF. The loop stops at the empty line that ends the head (end ==
    // at) or when no CRLF is left. For example, "GET /h HTTP/1.1\r\nHost: x\r\n\r\n" gives two
    // lines.
    for (std::size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos && end > at;
         at = end + 2)
        lines.push_back(head.substr(at, end - at));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "GET /h HTTP/1.1");
    // A multiset ignores header order but still counts a header sent twice.
    std::multiset<std::string> headers(lines.begin() + 1, lines.end());
    const std::string host = server.url("").substr(std::string("http://").size());
    // Host and Accept are the only headers the client adds itself. The empty value goes out as
    // "X-Empty:" with nothing after the colon.
    const std::multiset<std::string> expected = {
        "Host: " + host,
        "Accept: */*",
        "Accept-Language: en-US,en;q=0.9",
        "Cookie: TQBFBXR=ZMQ+3",
        "X-Empty:",
    };
    EXPECT_EQ(headers, expected);
}

TEST(HttpGet, HttpsTrustsTheGivenCaFileOnly) {
    LocalServer server(LocalServer::Scheme::https);
    server.server().Get("/secure", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("over tls", "text/plain");
    });
    server.start();

    // Only the client given the server's CA file accepts its certificate. The client without it
    // must refuse the same server with a certificate error.
    auto trusting = make_client({.timeout = 30s, .ca_file = server.ca_file()});
    auto answer = get(trusting, server.url("/secure"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "over tls");

    auto plain = make_client({.timeout = 30s});
    auto refused = get(plain, server.url("/secure"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(sending_prefix(server.url("/secure"))))
        << refused.error();
    EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
}

// ---------------------------------------------------------------------------- PUT

struct UploadSeen {
    // The server handler writes these fields on its own thread and the test reads them afterwards,
    // so both sides take this mutex.
    std::mutex mutex;
    std::string content_length;
    std::string content_type;
    bool chunked = false;
    bool expect = false;
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Hashes the upload as it streams in; nothing is buffered.
void serve_upload(LocalServer& server, UploadSeen& seen, int status = 200) {
    // Registered with a ContentReader, so the body arrives in pieces instead of being stored
    // whole. Each piece goes into the hash and byte count, and returning true asks for the next.
    // Headers and results are recorded once the whole body is read, then the chosen status is
    // sent.
    server.server().Put("/upload", [&seen, status](const httplib::Request& req,
                                                   httplib::Response& res,
                                                   const httplib::ContentReader& reader) {
        Sha256 sha;
        std::uint64_t bytes = 0;
        reader([&](const char* data, std::size_t n) {
            sha.update(data, n);
            bytes += n;
            return true;
        });
        std::lock_guard lock(seen.mutex);
        seen.content_length = req.get_header_value("Content-Length");
        seen.content_type = req.get_header_value("Content-Type");
        seen.chunked = req.has_header("Transfer-Encoding");
        seen.expect = req.has_header("Expect");
        seen.bytes = bytes;
        seen.sha256 = sha.hex();
        res.status = status;
        res.set_content("answer body", "text/plain");
    });
}

TEST(HttpPut, StreamsALargeFileWithContentLengthInFlatMemory) {
    constexpr std::uint64_t size = 100ull * 1024 * 1024;
    TempDir dir;
    const fs::path file = dir / "clip.mp4";
    // 100 MiB of pseudo-random data, far more than the 30 MiB growth the test allows.
    const std::string digest = make_random_file(file, size);

    UploadSeen seen;
    LocalServer server;  // after what its handlers touch, so it stops first
    serve_upload(server, seen);
    server.start();

    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Start the peak-memory count afresh so that only this transfer is measured.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long rss_before = proc_status_kb("VmRSS");

    auto client = make_client({.timeout = 600s});
    auto answer = test::run_task(
        client.put(server.url("/upload"), {{"Content-Type", "video/mp4"}}, size, file_source(fd)));
    // VmHWM is the peak resident size since the reset. The transfer may raise it by under 30 *
    // 1024 KiB (30 MiB), well below the 100 MiB file, which only holds if the file is streamed in
    // pieces.
    const long peak_after = proc_status_kb("VmHWM");
    ::close(fd);

    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->reason, "OK");
    EXPECT_EQ(answer->body, "");  // an upload's answer body is not read
    EXPECT_FALSE(answer->body_error);
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.content_length, std::to_string(size));
    EXPECT_EQ(seen.content_type, "video/mp4");
    // The length was known in advance, so it is sent as Content-Length instead of chunked
    // encoding, and without an Expect header.
    EXPECT_FALSE(seen.chunked);
    EXPECT_FALSE(seen.expect);
    EXPECT_EQ(seen.bytes, size);
    EXPECT_EQ(seen.sha256, digest);
    ASSERT_GT(rss_before, 0);
    EXPECT_LT(peak_after - rss_before, 30 * 1024) << "peak grew by " << (peak_after - rss_before)
                                                  << " KiB while streaming";
}

TEST(HttpPut, EmptyBodyAnnouncesLengthZero) {
    UploadSeen seen;
    LocalServer server;  // after what its handlers touch, so it stops first
    serve_upload(server, seen);
    server.start();

    int calls = 0;
    auto client = make_client({.timeout = 30s});
    // With a length of zero, the body source must never be called (calls stays 0), and
    // Content-Length: 0 is still sent.
    auto answer = test::run_task(client.put(
        server.url("/upload"), {{"Content-Type", "video/mp4"}}, 0,
        [&](std::span<char>) -> std::expected<std::size_t, std::string> {
            ++calls;
            return 0;
        }));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.content_length, "0");
    EXPECT_FALSE(seen.chunked);
    EXPECT_EQ(seen.bytes, 0u);
    EXPECT_EQ(calls, 0);
}

TEST(HttpPut, ReturnsTheAnswerStatusWithoutFollowingRedirects) {
    struct Case {
        int status;
        std::string reason;
    };
    const std::vector<Case> cases = {{201, "Created"}, {403, "Forbidden"}, {500, "Internal Server Error"},
                                     {302, "Found"}};
    LocalServer server;
    std::atomic<int> elsewhere_hits{0};
    // Every answer carries a "details" body, yet the client's body stays empty. The 302 points to
    // /elsewhere, which must never be reached, since an upload is not redirected.
    server.server().Put(R"(/answer/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1].str());
        if (res.status == 302) res.set_header("Location", "/elsewhere");
        res.set_content("details", "text/plain");
    });
    server.server().Put("/elsewhere", [&](const httplib::Request&, httplib::Response&) {
        ++elsewhere_hits;
    });
    server.start();

    const std::string body = "clip bytes";
    auto client = make_client({.timeout = 30s});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        std::size_t offset = 0;
        const std::string url = server.url("/answer/" + std::to_string(c.status));
        auto answer = test::run_task(client.put(
            url, {}, body.size(), [&](std::span<char> buf) -> std::expected<std::size_t, std::string> {
                // Copies from where the last call stopped. After all ten bytes have gone, n is 0,
                // which marks the end of the body.
                std::size_t n = std::min(buf.size(), body.size() - offset);
                std::memcpy(buf.data(), body.data() + offset, n);
                offset += n;
                return n;
            }));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->reason, c.reason);
        EXPECT_EQ(answer->final_url, url);
        EXPECT_EQ(answer->body, "");
    }
    EXPECT_EQ(elsewhere_hits.load(), 0);
}

TEST(HttpPut, BodySourceFailuresEndTheTransfer) {
    struct Case {
        std::string name;
        std::size_t good_bytes;  // delivered before the source gives out
        std::optional<std::string> error;  // nullopt: the source just ends early
        std::string reason;
    };
    // 5,000 bytes are announced. "short" gives 1,000 and then 0, and the client reports the
    // shortfall itself. "error" gives 3,000 and then fails, and the source's own text becomes the
    // reason.
    const std::vector<Case> cases = {
        {"short", 1000, std::nullopt, "the request body ended after 1000 of 5000 bytes"},
        {"error", 3000, "Input/output error", "Input/output error"},
    };
    UploadSeen seen;
    LocalServer server;  // after what its handlers touch, so it stops first
    serve_upload(server, seen);
    server.start();

    // The limit is far away: a failure must come from the source, not from waiting.
    auto client = make_client({.timeout = 60s});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t given = 0;
        auto answer = test::run_task(client.put(
            server.url("/upload"), {}, 5000,
            [&](std::span<char> buf) -> std::expected<std::size_t, std::string> {
                if (given == c.good_bytes) {
                    if (c.error) return std::unexpected(*c.error);
                    return 0;
                }
                // The piece is the smallest of the buffer, 4,096, and the good bytes still owed.
                // For example, with 3,000 good bytes and a large buffer, one call gives 3,000 and
                // the next call takes the failure branch.
                std::size_t n = std::min({buf.size(), std::size_t{4096}, c.good_bytes - given});
                std::memset(buf.data(), 'a', n);
                given += n;
                return n;
            }));
        ASSERT_FALSE(answer) << "status " << answer->status;
        EXPECT_EQ(answer.error(), sending_prefix(server.url("/upload")) + c.reason);
    }
}

TEST(HttpPut, ServerClosingMidUploadIsAnError) {
    // Reads at most 256 KiB and returns without answering. The 64 MiB body is far larger, so the
    // client is still sending when the server stops reading.
    RawServer server([](int fd) {
        // Take a little of the request, then hang up without an answer.
        char buf[65536];
        std::size_t got = 0;
        while (got < 256 * 1024) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    });

    constexpr std::uint64_t size = 64ull * 1024 * 1024;
    // The pseudo-random state carries from one call of the source to the next.
    std::uint64_t state = 7;
    auto client = make_client({.timeout = 60s});
    auto answer = test::run_task(client.put(
        server.url("/upload"), {}, size,
        [&](std::span<char> buf) -> std::expected<std::size_t, std::string> {
            auto piece = buf.first(std::min<std::size_t>(buf.size(), 4096));
            test::fill_pseudo_random(piece, state);
            return piece.size();
        }));
    ASSERT_FALSE(answer) << "status " << answer->status;
    // Only the send prefix is checked; the rest of the error text is not fixed by this test.
    EXPECT_TRUE(answer.error().starts_with(sending_prefix(server.url("/upload")))) << answer.error();
}

}  // namespace
}  // namespace orvi
