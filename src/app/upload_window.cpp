#include "app/upload_window.hpp"

#include "runtime/http.hpp"
#include "tools/clip_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace orvi::app {

namespace fs = std::filesystem;

namespace {

// The system's description of an error and its number, e.g. "Is a directory (os error 21)".
std::string os_error_text(int error) {
    return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

constexpr std::string_view BACKGROUND_TASK_FAILED = "background task failed";

// Owns the clip file's descriptor for the length of one upload.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Hands the client up to `size` bytes of the file, filling each buffer it offers with
// reads of at most UPLOAD_READ_SIZE bytes, so that a large client buffer is not fed in
// 4 KiB calls.
runtime::BodySource file_body(std::shared_ptr<OpenFile> file, std::uint64_t size) {
    auto remaining = std::make_shared<std::uint64_t>(size);
    return [file = std::move(file), remaining](
               std::span<char> buffer) -> std::expected<std::size_t, std::string> {
        std::size_t filled = 0;
        while (filled < buffer.size() && *remaining > 0) {
            std::size_t want = std::min<std::uint64_t>(
                {UPLOAD_READ_SIZE, buffer.size() - filled, *remaining});
            ssize_t got = ::read(file->fd(), buffer.data() + filled, want);
            if (got < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error_text(errno));
            }
            if (got == 0) break;  // the file ended early; the client reports the short body
            filled += static_cast<std::size_t>(got);
            *remaining -= static_cast<std::uint64_t>(got);
        }
        return filled;
    };
}

// Open, size, send and judge: the steps whose first failure decides the outcome.
runtime::Task<std::expected<void, std::string>> send_file(const std::string& path,
                                                          const std::string& upload_url) {
    std::expected<int, std::string> opened = std::unexpected(std::string(BACKGROUND_TASK_FAILED));
    // Awaited things are named first throughout: g++ 12 destroys a capturing lambda
    // temporary inside a co_await expression twice.
    auto open_file = [path]() -> std::expected<int, std::string> {
        int fd;
        // Without O_NONBLOCK, opening a named pipe would wait for a writer for ever; the
        // flag is cleared again at once, as the reads below are plain blocking reads.
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return std::unexpected(os_error_text(errno));
        if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    };
    try {
        auto task = runtime::run_blocking(std::move(open_file));
        opened = co_await std::move(task);
    } catch (...) {
        co_return std::unexpected(std::string(BACKGROUND_TASK_FAILED));
    }
    if (!opened) co_return std::unexpected(opened.error());
    auto file = std::make_shared<OpenFile>(*opened);

    std::expected<std::uint64_t, std::string> size =
        std::unexpected(std::string(BACKGROUND_TASK_FAILED));
    auto read_size = [file]() -> std::expected<std::uint64_t, std::string> {
        struct stat st {};
        if (::fstat(file->fd(), &st) != 0) return std::unexpected(os_error_text(errno));
        // Linux opens a folder for reading without complaint; only a file can be sent.
        if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
        return static_cast<std::uint64_t>(st.st_size);
    };
    try {
        auto task = runtime::run_blocking(std::move(read_size));
        size = co_await std::move(task);
    } catch (...) {
        co_return std::unexpected(std::string(BACKGROUND_TASK_FAILED));
    }
    if (!size) co_return std::unexpected(size.error());

    auto client = runtime::HttpClient::create(runtime::HttpOptions{
        .timeout = UPLOAD_TIME_LIMIT,
        .user_agent = std::nullopt,
    });
    if (!client) co_return std::unexpected(client.error());

    std::vector<runtime::HttpHeader> headers;
    headers.push_back({"Content-Type", "video/mp4"});
    auto body = file_body(std::move(file), *size);
    auto exchange = client->put(upload_url, std::move(headers), *size, std::move(body));
    auto answer = co_await std::move(exchange);
    if (!answer) co_return std::unexpected("Upload failed: " + answer.error());
    if (answer->status >= 200 && answer->status <= 299) co_return std::expected<void, std::string>{};
    co_return std::unexpected("Upload failed (" + std::to_string(answer->status) + " " +
                              runtime::reason_phrase(answer->status) + ").");
}

}  // namespace

bool check_upload_path(const fs::path& path, const fs::path& clip_folder) {
    // The system would read such a path only up to its first NUL: a different name.
    if (path.native().find('\0') != std::string::npos) return false;
    std::error_code ec;
    fs::path file = fs::canonical(path, ec);
    if (ec) return false;
    fs::path folder = fs::canonical(clip_folder, ec);
    if (ec) return false;
    auto [folder_end, file_at] = std::mismatch(
        folder.begin(), folder.end(), file.begin(), file.end(),
        [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); });
    return folder_end == folder.end();
}

bool check_upload_address(std::string_view upload_url, std::string_view prefix) {
    return upload_url.starts_with(prefix);
}

runtime::Task<std::expected<void, std::string>> upload_window(shell::AppHandle app,
                                                              std::string path,
                                                              std::string upload_url) {
    auto folder = tools::clip_folder(app);
    if (!folder) co_return std::unexpected(folder.error());
    if (!check_upload_path(path, *folder)) co_return std::unexpected(std::string(NOT_OUR_FILE_MESSAGE));
    if (!check_upload_address(upload_url, app.settings.storage_upload_prefix))
        co_return std::unexpected(std::string(UPLOAD_ADDRESS_MESSAGE));

    std::expected<void, std::string> outcome;
    try {
        auto sending = send_file(path, upload_url);
        outcome = co_await std::move(sending);
    } catch (const std::exception& e) {
        // Whatever went wrong, the file is still spent: report it and delete below.
        outcome = std::unexpected("Upload failed: " + std::string(e.what()));
    }

    // Once both checks passed the clip is spent, whatever the upload did. unlink, not a
    // recursive removal: a path naming the folder itself must fail here, silently.
    auto remove_file = [path] { return ::unlink(path.c_str()); };
    try {
        auto task = runtime::run_blocking(std::move(remove_file));
        co_await std::move(task);
    } catch (...) {
    }
    co_return outcome;
}

}  // namespace orvi::app
