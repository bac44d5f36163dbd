// The HTTP client over libcurl's easy interface. Each transfer is one blocking
// curl_easy_perform on the blocking pool; the awaiting task holds no worker meanwhile.
#include "runtime/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

namespace orvi::runtime {

namespace detail {

// One easy handle per client: consecutive requests of a client reuse its connections.
struct HttpHandle {
    explicit HttpHandle(CURL* e) : easy(e) {}
    ~HttpHandle() { curl_easy_cleanup(easy); }
    HttpHandle(const HttpHandle&) = delete;
    HttpHandle& operator=(const HttpHandle&) = delete;

    CURL* easy;
    std::atomic<bool> busy{false};
};

}  // namespace detail

namespace {

constexpr long MAX_REDIRECTS = 10;
// A large upload buffer lets one read callback gather many small body pieces, so the
// socket sees large writes instead of one per piece. Measured on loopback against curl -T:
// 512 KiB beat 64 KiB and 2 MiB against a fast reader and stayed near curl with a slow one.
constexpr long UPLOAD_BUFFER_SIZE = 512L * 1024;
// curl's 16 KiB default receive buffer costs a callback and an append per 16 KiB of a page.
constexpr long RECEIVE_BUFFER_SIZE = 256L * 1024;
constexpr curl_off_t MAX_RESERVE = 64L * 1024 * 1024;

std::expected<void, std::string> init_curl_once() {
    // A function-local static is initialised exactly once, also under concurrent calls.
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    return {};
}

struct Request {
    bool put = false;
    std::string url;
    std::vector<HttpHeader> headers;
    std::uint64_t size = 0;
    BodySource source;
};

// What the callbacks learn while one transfer runs.
struct Exchange {
    Exchange(Request& r, CURL* e) : request(r), easy(e) {}
    Request& request;
    CURL* easy;

    // The answer currently arriving; redirects and interim answers come before the final one.
    long code = 0;
    bool has_location = false;
    // The final answer's header block is complete: later failures concern the body.
    bool final_headers = false;
    // A PUT stops at the final answer's headers on purpose; its body is not read.
    bool stopped_at_headers = false;
    std::string body;

    std::uint64_t sent = 0;
    // A reason of our own that beats curl's text (body source failure, short body, memory).
    std::optional<std::string> reason;
};

std::string_view trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

long parse_status_line(std::string_view line) {
    // "HTTP/1.1 200 OK", "HTTP/2 200"
    auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    long code = 0;
    for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
    return code;
}

bool is_location_with_value(std::string_view line) {
    constexpr std::string_view name = "location:";
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return line.substr(name.size()).find_first_not_of(" \t") != std::string_view::npos;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (ex.final_headers) return n;  // trailers after the body
    std::string_view line = trim_line_end(std::string_view(data, n));
    if (line.starts_with("HTTP/")) {
        ex.code = parse_status_line(line);
        ex.has_location = false;
        ex.body.clear();
        return n;
    }
    if (line.empty()) {
        const bool interim = ex.code >= 100 && ex.code <= 199;
        // curl follows every 3xx that names a new location (until the redirect limit).
        const bool followed =
            !ex.request.put && ex.code >= 300 && ex.code <= 399 && ex.has_location;
        if (!interim && !followed) {
            ex.final_headers = true;
            if (ex.request.put) {
                ex.stopped_at_headers = true;
                return 0;  // ends the transfer; the status is all a PUT needs
            }
        }
        return n;
    }
    if (is_location_with_value(line)) ex.has_location = true;
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (ex.request.put) return n;
    try {
        if (ex.body.empty()) {
            // One allocation for an announced length, instead of growing (and copying) the
            // body step by step; an absurd announcement is not trusted beyond a bound.
            curl_off_t length = -1;
            if (curl_easy_getinfo(ex.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                    CURLE_OK &&
                length > 0)
                ex.body.reserve(static_cast<std::size_t>(std::min<curl_off_t>(length, MAX_RESERVE)));
        }
        ex.body.append(data, n);
    } catch (...) {
        ex.reason = "out of memory";
        return 0;
    }
    return n;
}

// Fills curl's whole upload buffer from the body source, which may hand out only small
// pieces per call.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) noexcept {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t room = size * count;
    std::size_t filled = 0;
    try {
        while (filled < room && ex.sent < ex.request.size) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(room - filled, ex.request.size - ex.sent));
            auto got = ex.request.source(std::span<char>(buffer + filled, want));
            if (!got) {
                ex.reason = std::move(got.error());
                return CURL_READFUNC_ABORT;
            }
            if (*got == 0) {
                // The server waits for the announced length; sending less would hang.
                ex.reason = "the request body ended after " + std::to_string(ex.sent) +
                            " of " + std::to_string(ex.request.size) + " bytes";
                return CURL_READFUNC_ABORT;
            }
            if (*got > want) {
                ex.reason = "the request body source wrote past its buffer";
                return CURL_READFUNC_ABORT;
            }
            filled += *got;
            ex.sent += *got;
        }
    } catch (const std::exception& e) {
        ex.reason = e.what();
        return CURL_READFUNC_ABORT;
    } catch (...) {
        ex.reason = "the request body could not be read";
        return CURL_READFUNC_ABORT;
    }
    return filled;
}

std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string failure_reason(CURL* easy, CURLcode rc, const char* error_buffer,
                           const Exchange& ex) {
    if (ex.reason) return one_line(*ex.reason);
    if (rc == CURLE_TOO_MANY_REDIRECTS)
        return "too many redirects (more than " + std::to_string(MAX_REDIRECTS) + ")";
    if (rc == CURLE_COULDNT_CONNECT) {
        // curl's own text here names host and port but not why; the system's reason does.
        long os_error = 0;
        if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0) {
            char buf[256];
            const char* text = strerror_r(static_cast<int>(os_error), buf, sizeof buf);
            return text;
        }
    }
    if (error_buffer[0] != '\0') return one_line(error_buffer);
    return curl_easy_strerror(rc);
}

// Hands out the client's handle, or a private one if the client is already busy (a copy
// of the client used at the same time), so that a handle never runs two transfers.
class HandleLease {
public:
    explicit HandleLease(const std::shared_ptr<detail::HttpHandle>& shared) {
        if (shared && !shared->busy.exchange(true, std::memory_order_acquire)) {
            shared_ = shared;
            easy_ = shared->easy;
            curl_easy_reset(easy_);
        } else {
            easy_ = own_ = curl_easy_init();
        }
    }
    ~HandleLease() {
        if (own_ != nullptr) curl_easy_cleanup(own_);
        if (shared_) shared_->busy.store(false, std::memory_order_release);
    }
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;
    CURL* get() const { return easy_; }

private:
    std::shared_ptr<detail::HttpHandle> shared_;
    CURL* own_ = nullptr;
    CURL* easy_ = nullptr;
};

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    list.release();
    list.reset(grown);
    return true;
}

std::expected<HttpResponse, std::string> transfer(
    const std::shared_ptr<detail::HttpHandle>& handle, const HttpOptions& options,
    Request& request) {
    const std::string send_prefix = "error sending request for url (";
    HandleLease lease(handle);
    CURL* easy = lease.get();
    if (easy == nullptr)
        return std::unexpected(send_prefix + request.url +
                               "): " + curl_easy_strerror(CURLE_FAILED_INIT));

    Exchange ex(request, easy);
    char error_buffer[CURL_ERROR_SIZE];
    error_buffer[0] = '\0';

    Slist headers;
    for (const auto& h : request.headers) {
        // "Name;" is curl's way to send a header with an empty value ("Name:" would drop it).
        if (!append(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
            return std::unexpected(send_prefix + request.url + "): out of memory");
    }

    // The handle outlives this call: it must not keep pointers to the locals below.
    struct Detach {
        CURL* easy;
        ~Detach() {
            curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        }
    } detach{easy};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // No proxy from the environment (http_proxy and the like): the program reads nothing
    // of its environment but PATH and SSL_CERT_FILE.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (options.timeout.count() > 0) {
        const long ms = static_cast<long>(options.timeout.count());
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
        // One limit for everything: curl's separate connect limit must not cut in first.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms);
    }
    if (options.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent->c_str());
    if (options.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);

    if (request.put) {
        if (request.size > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
            return std::unexpected(send_prefix + request.url + "): request body too large");
        // The length is announced up front, so a 100-continue round trip buys nothing.
        if (!append(headers, "Expect:"))
            return std::unexpected(send_prefix + request.url + "): out of memory");
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.size));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &ex);
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER_SIZE);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_SIZE);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = curl_easy_perform(easy);

    std::string url = request.url;
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr && effective[0] != '\0')
        url = effective;

    const bool complete = rc == CURLE_OK || (ex.stopped_at_headers && rc == CURLE_WRITE_ERROR);
    if (!complete && !ex.final_headers)
        return std::unexpected(send_prefix + url + "): " +
                               failure_reason(easy, rc, error_buffer, ex));

    HttpResponse response;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    response.reason = reason_phrase(response.status);
    response.final_url = url;
    if (!complete) {
        response.body_error = "error reading response body for url (" + url + "): " +
                              failure_reason(easy, rc, error_buffer, ex);
    }
    response.body = std::move(ex.body);
    return response;
}

std::expected<HttpResponse, std::string> guarded_transfer(
    const std::shared_ptr<detail::HttpHandle>& handle, const HttpOptions& options,
    Request& request) {
    try {
        return transfer(handle, options, request);
    } catch (const std::exception& e) {
        return std::unexpected("error sending request for url (" + request.url + "): " +
                               e.what());
    }
}

// The transfer owns copies of everything it touches, so it stays sound even if the
// awaiting task were torn down while curl is still working. Awaited things are built as
// named objects first: g++ 12 destroys some temporaries inside a co_await expression twice.
Task<std::expected<HttpResponse, std::string>> run_transfer(
    std::shared_ptr<detail::HttpHandle> handle, HttpOptions options, Request request) {
    auto work = [handle = std::move(handle), options = std::move(options),
                 request = std::move(request)]() mutable {
        return guarded_transfer(handle, options, request);
    };
    auto task = run_blocking(std::move(work));
    co_return co_await std::move(task);
}

}  // namespace

std::expected<HttpClient, std::string> HttpClient::create(HttpOptions options) {
    if (auto ok = init_curl_once(); !ok) return std::unexpected(ok.error());
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
    return HttpClient(std::move(options), std::make_shared<detail::HttpHandle>(easy));
}

Task<std::expected<HttpResponse, std::string>> HttpClient::get(std::string url,
                                                               std::vector<HttpHeader> headers) {
    Request request{.put = false, .url = std::move(url), .headers = std::move(headers)};
    auto task = run_transfer(handle_, options_, std::move(request));
    co_return co_await std::move(task);
}

Task<std::expected<HttpResponse, std::string>> HttpClient::put(std::string url,
                                                               std::vector<HttpHeader> headers,
                                                               std::uint64_t size,
                                                               BodySource body) {
    Request request{.put = true,
                    .url = std::move(url),
                    .headers = std::move(headers),
                    .size = size,
                    .source = std::move(body)};
    auto task = run_transfer(handle_, options_, std::move(request));
    co_return co_await std::move(task);
}

}  // namespace orvi::runtime
