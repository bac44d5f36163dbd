#pragma once
// HTTP(S) client over libcurl. One client serves one operation; every transfer runs on the
// blocking pool and is awaited without holding a worker thread.
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::runtime {

struct HttpOptions {
    std::chrono::milliseconds timeout{0};   // whole exchange: connect, answer and body
    std::optional<std::string> user_agent;  // nullopt: no User-Agent header at all
    // Trust these certificates as well as the system's (the local test world's own CA).
    std::optional<std::filesystem::path> ca_file;
};

struct HttpHeader {
    std::string name;
    std::string value;
};

// An answer whose status line and headers arrived. The body may still have failed.
struct HttpResponse {
    long status = 0;
    std::string reason;     // the standard phrase for status, "<unknown status code>" if none
    std::string final_url;  // after redirects
    std::string body;       // empty for PUT: its answer body is not read
    // Set when the answer's body could not be read completely (lost connection, limit).
    std::optional<std::string> body_error;
};

// Supplies a streamed request body: fills the buffer and returns how many bytes it wrote,
// 0 at the end, or an error text.
using BodySource = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;

namespace detail {
struct HttpHandle;
}

class HttpClient {
public:
    // Fails with curl's text when a handle cannot be made.
    static std::expected<HttpClient, std::string> create(HttpOptions options);

    // GET, following up to 10 redirects, with the whole body read into memory.
    // The error is a one-line description naming the address, e.g.
    // "error sending request for url (https://host/): Connection refused".
    Task<std::expected<HttpResponse, std::string>> get(std::string url,
                                                       std::vector<HttpHeader> headers = {});

    // PUT with a body of exactly `size` bytes pulled from `body`, announced by
    // Content-Length (never chunked). Redirects are not followed.
    Task<std::expected<HttpResponse, std::string>> put(std::string url,
                                                       std::vector<HttpHeader> headers,
                                                       std::uint64_t size, BodySource body);

    const HttpOptions& options() const { return options_; }

private:
    HttpClient(HttpOptions options, std::shared_ptr<detail::HttpHandle> handle)
        : options_(std::move(options)), handle_(std::move(handle)) {}
    HttpOptions options_;
    // Kept across the client's requests so that they can reuse a connection.
    std::shared_ptr<detail::HttpHandle> handle_;
};

// "Not Found" for 404; "<unknown status code>" for a code without a standard phrase.
std::string reason_phrase(long status);

// "HTTP status client error (404 Not Found) for url (…)" for 400-499, the "server error"
// form for 500-599; nullopt for any other status.
std::optional<std::string> status_failure(long status, std::string_view url);

}  // namespace orvi::runtime
