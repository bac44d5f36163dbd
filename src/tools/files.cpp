/*
 * POSIX file helpers. read_whole_file reads a file into a string. write_whole_file creates or
 * truncates a file, can set its mode, writes every byte and reports close failures.
 * prepare_large_buffer gives the kernel paging hints for big buffers. Fd owns a descriptor and
 * closes it on scope exit unless close() has already taken it.
 */
#include "tools/files.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace orvi::tools {

namespace {

std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closing can report a late write failure (e.g. on network file systems).
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

}  // namespace

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of any child process started with exec.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno_text());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text());
    std::string content;
    // Pipes and special files can report a size of 0 or a meaningless one; the string then grows
    // as it reads.
    if (S_ISREG(st.st_mode) && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // An interrupted read has consumed nothing and is retried.
            if (errno == EINTR) continue;
            return std::unexpected(errno_text());
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  std::optional<std::filesystem::perms> mode) {
    // 0666 is reduced by the umask; the fchmod below sets the exact mode, since fchmod ignores the
    // umask. Without a mode, an existing file keeps its permissions.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(errno_text());
    if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode)) != 0)
        return std::unexpected(errno_text());
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text());
        }
        // A short write advances past the bytes written, and the loop sends the rest.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Closing explicitly lets a late write error be reported; the destructor then sees -1 and does
    // nothing.
    if (fd.close() != 0) return std::unexpected(errno_text());
    return {};
}

void prepare_large_buffer(void* data, std::size_t size) {
    constexpr std::size_t MIN_SIZE = 4 * 1024 * 1024;
    constexpr std::uintptr_t HUGE_PAGE = 2 * 1024 * 1024;
    // Buffers under 4 MiB get no hints.
    if (size < MIN_SIZE) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const auto end = start + size;
    // Only whole pages inside the buffer: the allocator's neighbours stay untouched.
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds start up and end down to 2 MiB boundaries: for start 0x12345000, huge_begin is
    // 0x12400000. If no whole huge page fits, the hint is skipped. The madvise results are
    // ignored, since these calls are only hints.
    const std::uintptr_t huge_begin = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t huge_end = end & ~(HUGE_PAGE - 1);
    if (huge_end > huge_begin)
        ::madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
    const std::uintptr_t page_begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t page_end = end & ~(page - 1);
#ifdef MADV_POPULATE_WRITE
    // Prefaults the pages as writable, so the copy that follows takes no page faults. This is
    // compiled only where the headers define the flag.
    if (page_end > page_begin)
        ::madvise(reinterpret_cast<void*>(page_begin), page_end - page_begin,
                  MADV_POPULATE_WRITE);
#endif
}

}  // namespace orvi::tools
