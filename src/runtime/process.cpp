// Child processes on Linux: posix_spawn into a fresh process group, close-on-exec pipes,
// and a pidfd watched by the reactor, so that waiting for a child holds no worker thread.
// Another platform implements the same header here (CreateProcess with a job object).
#include "runtime/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <exception>
#include <optional>
#include <expected>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace orvi::runtime {

namespace {

using asio::posix::stream_descriptor;

std::string error_text(int err) { return std::system_category().message(err); }

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct PipeEnds {
    Fd read;
    Fd write;
};

// Both ends close-on-exec: a child started by another thread at the same moment must not
// keep our write end open. The spawn's dup2 onto 1 or 2 clears the flag for that copy only.
std::expected<PipeEnds, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(error_text(errno));
    return PipeEnds{Fd(fds[0]), Fd(fds[1])};
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Kills the group led by pid and reaps pid without holding the calling thread: when the
// child is not gone yet, the blocking pool waits for it.
void kill_and_reap_later(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r != 0) return;  // reaped now, or not ours to reap
    asio::post(blocking_pool(), [pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    });
}

// A started child that has not been reaped yet. Until it is, its pid (which is also its
// process group's id) cannot be reused, so signalling the group is safe. When the guard
// goes away first (the run failed, or the awaiting task was destroyed or cancelled), the
// whole group is killed and the child reaped.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (pid_ > 0) kill_and_reap_later(pid_);
    }

    pid_t pid() const { return pid_; }
    bool reaped() const { return pid_ <= 0; }
    void kill_group() const {
        if (pid_ > 0) ::kill(-pid_, SIGKILL);
    }
    void mark_reaped() { pid_ = -1; }

private:
    pid_t pid_;
};

struct Started {
    pid_t pid = -1;
    Fd pidfd;
    Fd out;  // read ends; empty when the stream goes to the null device
    Fd err;
};

std::expected<Started, std::string> start_child(const Command& command) {
    std::optional<PipeEnds> out_pipe, err_pipe;
    if (command.out == Stdio::piped) {
        auto p = make_pipe();
        if (!p) return std::unexpected(std::move(p.error()));
        out_pipe = std::move(*p);
    }
    if (command.err == Stdio::piped) {
        auto p = make_pipe();
        if (!p) return std::unexpected(std::move(p.error()));
        err_pipe = std::move(*p);
    }

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (out_pipe)
        posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), 1);
    else
        posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    if (err_pipe)
        posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), 2);
    else
        posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    // Descriptors that other code opened without close-on-exec stay out of the child too.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    SpawnAttributes attr;
    // Own process group, so that a time-out ends everything the child started. Signal
    // mask and dispositions start clean: a worker thread may have signals blocked, and
    // libraries in this process ignore SIGPIPE, which a child would otherwise inherit.
    posix_spawnattr_setflags(attr.get(),
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(attr.get(), 0);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(attr.get(), &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(attr.get(), &signals);

    const std::string program = command.program.string();
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    if (command.environment) {
        envp.reserve(command.environment->size() + 1);
        for (const auto& e : *command.environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    // posix_spawn, not posix_spawnp: the program is a path. glibc reports a failed exec
    // (missing file, no permission, bad format) as the return value.
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(),
                           command.environment ? envp.data() : environ);
    if (rc != 0) return std::unexpected(error_text(rc));

    Started started;
    started.pid = pid;
    // The child is not reaped yet, so its pid still names it.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int err = errno;
        kill_and_reap_later(pid);
        return std::unexpected(error_text(err));
    }
    started.pidfd = Fd(pidfd);
    if (out_pipe) started.out = std::move(out_pipe->read);
    if (err_pipe) started.err = std::move(err_pipe->read);
    return started;  // the write ends close here; only the child holds them now
}

// Adopts a descriptor into an Asio object; on failure the descriptor stays with `fd`.
boost::system::error_code adopt(stream_descriptor& desc, Fd& fd) {
    if (!fd) return {};
    boost::system::error_code ec;
    desc.assign(fd.get(), ec);
    if (!ec) fd.release();
    return ec;
}

std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const boost::system::system_error& x) {
        return x.code().message();
    } catch (const asio::multiple_exceptions& x) {
        return describe(x.first_exception());
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

// One captured stream and everything read from it so far.
struct Capture {
    explicit Capture(const asio::any_io_executor& ex) : pipe(ex) {}
    stream_descriptor pipe;
    std::string text;
};

constexpr std::size_t chunk_size = 32 * 1024;

// Reads until the stream ends. A null stream has nothing to read.
Task<void> read_to_end(Capture& c) {
    if (!c.pipe.is_open()) co_return;
    std::array<char, chunk_size> chunk;
    for (;;) {
        auto [ec, n] = co_await c.pipe.async_read_some(asio::buffer(chunk),
                                                       asio::as_tuple(asio::use_awaitable));
        c.text.append(chunk.data(), n);
        if (ec == asio::error::eof) co_return;
        if (ec) throw boost::system::system_error(ec);
    }
}

// Takes what is in the pipe right now, without waiting for more.
void drain(Capture& c) {
    if (!c.pipe.is_open()) return;
    c.pipe.non_blocking(true);
    std::array<char, chunk_size> chunk;
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = c.pipe.read_some(asio::buffer(chunk), ec);
        c.text.append(chunk.data(), n);
        if (ec == asio::error::eof || ec == asio::error::would_block) return;
        if (ec) throw boost::system::system_error(ec);
    }
}

Task<void> wait_exit(stream_descriptor& pidfd) {
    co_await pidfd.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
}

// Waits until the child has exited and collects its wait status.
Task<int> reap(ChildGuard& child, stream_descriptor& pidfd) {
    for (;;) {
        co_await wait_exit(pidfd);
        int status = 0;
        pid_t r;
        do r = ::waitpid(child.pid(), &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == child.pid()) {
            child.mark_reaped();
            co_return status;
        }
        if (r < 0) {
            int err = errno;
            // Someone else reaped it: the pid may already name another process.
            if (err == ECHILD) child.mark_reaped();
            throw boost::system::system_error(err, boost::system::system_category());
        }
    }
}

// Whether the exception is the cancellation of an operation that lost a race.
bool is_cancellation(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const boost::system::system_error& x) {
        return x.code() == asio::error::operation_aborted;
    } catch (const asio::multiple_exceptions& x) {
        return is_cancellation(x.first_exception());
    } catch (...) {
        return false;
    }
}

// Reads both streams to their ends. A read error ends the reading at once and is handed
// back as a value, so that the race against the exit below ends too: a child whose output
// is no longer read could otherwise block on a full pipe until the time limit.
Task<std::optional<std::string>> read_both(Capture& out, Capture& err) {
    using namespace asio::experimental::awaitable_operators;
    try {
        co_await (read_to_end(out) && read_to_end(err));
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;  // the exit came first
        co_return describe(std::current_exception());
    }
    co_return std::nullopt;
}

// Reads both streams while waiting for the child's exit and returns its wait status, or
// the read or wait error.
//
// Once the direct child has exited, its output is complete and sits in the pipes. Anything
// it started may still hold the pipes open (a yt-dlp that exits must not leave an FFmpeg
// behind writing), so the rest of its process group is killed and the pipes are emptied
// without waiting for their ends; output from a process that left the group is dropped.
//
// Errors come back as values: the caller races this against its time limit, and a race
// of Asio's `||` waits for a success, so a thrown error would only end at the limit.
Task<std::expected<int, std::string>> collect(ChildGuard& child, stream_descriptor& pidfd,
                                              Capture& out, Capture& err) {
    using namespace asio::experimental::awaitable_operators;
    try {
        auto first = co_await (read_both(out, err) || wait_exit(pidfd));
        if (first.index() == 0) {
            if (auto failure = std::get<0>(first)) {
                child.kill_group();
                co_await reap(child, pidfd);
                co_return std::unexpected(std::move(*failure));
            }
            co_await wait_exit(pidfd);  // the streams ended first
        }
        child.kill_group();
        int status = co_await reap(child, pidfd);
        drain(out);
        drain(err);
        co_return status;
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;  // the time limit came first
        co_return std::unexpected(describe(std::current_exception()));
    }
}

std::uint32_t exit_code(int status) {
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return static_cast<std::uint32_t>(WEXITSTATUS(status));
}

// Runs one child to its end. Runs on a strand: the reads, the exit wait and the timer
// race one another and cancel the losers, and a cancellation must never meet a handler
// that is running on another worker at the same moment.
Task<ProcessOutcome> supervise(Command command, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;

    auto started = start_child(command);
    if (!started) co_return NotStarted{std::move(started.error())};
    ChildGuard child(started->pid);
    asio::steady_timer deadline(ex, limit);

    stream_descriptor pidfd(ex);
    Capture out(ex), err(ex);
    boost::system::error_code ec;
    if ((ec = adopt(pidfd, started->pidfd)) || (ec = adopt(out.pipe, started->out)) ||
        (ec = adopt(err.pipe, started->err)))
        co_return NotStarted{ec.message()};

    std::variant<std::expected<int, std::string>, std::monostate> first;
    try {
        first = co_await (collect(child, pidfd, out, err) ||
                          deadline.async_wait(asio::use_awaitable));
    } catch (...) {
        co_return NotStarted{describe(std::current_exception())};
    }
    if (first.index() == 0) {
        auto& status = std::get<0>(first);
        if (!status) co_return NotStarted{std::move(status.error())};
        co_return Finished{exit_code(*status), std::move(out.text), std::move(err.text)};
    }

    // The limit passed first: end the whole tree and drop what it wrote.
    if (!child.reaped()) {
        child.kill_group();
        try {
            co_await reap(child, pidfd);
        } catch (const boost::system::system_error&) {
            // Left to the guard, which reaps it off the worker.
        }
    }
    co_return TimedOut{};
}

}  // namespace

Task<ProcessOutcome> run_process(Command command, std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    // Named first: g++ 12 may destroy an argument temporary inside a co_await twice.
    auto supervision = supervise(std::move(command), limit);
    co_return co_await asio::co_spawn(strand, std::move(supervision), asio::use_awaitable);
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace orvi::runtime
