// Child processes with time limits, against real /bin/sh scripts and system programs.
#include "runtime/process.hpp"
#include "support/support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvi::runtime::Command;
using orvi::runtime::Finished;
using orvi::runtime::NotStarted;
using orvi::runtime::ProcessOutcome;
using orvi::runtime::Runtime;
using orvi::runtime::Stdio;
using orvi::runtime::Task;
using orvi::runtime::TimedOut;
using orvi::runtime::run_process;
using orvi::test::TempDir;
using orvi::test::process_alive;
using orvi::test::read_file;
using orvi::test::write_file;
using orvi::test::write_script;

Command piped(fs::path program, std::vector<std::string> args = {}) {
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    c.out = Stdio::piped;
    c.err = Stdio::piped;
    return c;
}

ProcessOutcome run(Command c, std::chrono::milliseconds limit = 30s) {
    return orvi::test::run_task(run_process(std::move(c), limit));
}

const Finished& finished(const ProcessOutcome& o) {
    if (const auto* f = std::get_if<Finished>(&o)) return *f;
    if (const auto* n = std::get_if<NotStarted>(&o))
        throw std::runtime_error("not started: " + n->error);
    throw std::runtime_error("timed out");
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// Polls until the process is gone (killed and, being an orphan, reaped or a zombie).
bool gone_within(int pid, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Script lines that write "<own pid> <grandchild pid>" to the file named by $1, atomically,
// after starting a long sleep in the background.
constexpr const char* start_grandchild =
    "sleep 60 &\n"
    "echo \"$$ $!\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n";

struct Pids {
    int child = 0;
    int grandchild = 0;
};

std::optional<Pids> read_pids(const fs::path& file) {
    if (!fs::exists(file)) return std::nullopt;
    std::istringstream in(read_file(file));
    Pids p;
    if (!(in >> p.child >> p.grandchild)) return std::nullopt;
    return p;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n - 1;  // the iterator's own
}

TEST(RunProcess, GivesExitCodeAndBothStreams) {
    TempDir dir;
    struct Case {
        const char* body;
        std::uint32_t code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"printf 'to out'; printf 'to err' >&2", 0, "to out", "to err"},
        {"echo one; echo two >&2; echo three; exit 42", 42, "one\nthree\n", "two\n"},
        {"exit 1", 1, "", ""},
        {"printf 'a\\000b'; exit 255", 255, std::string("a\0b", 3), ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto script = write_script(dir / ("s" + std::to_string(i++)), c.body);
        auto f = finished(run(piped(script)));
        EXPECT_EQ(f.exit_code, c.code) << c.body;
        EXPECT_EQ(f.out, c.out) << c.body;
        EXPECT_EQ(f.err, c.err) << c.body;
    }
}

TEST(RunProcess, ReadsLargeOutputOnBothStreamsAtOnce) {
    // Each stream carries far more than a pipe buffer, written at the same time: reading
    // one stream to its end before the other would deadlock.
    TempDir dir;
    auto script = write_script(dir / "big", "(seq 1 300000 >&2) &\nseq 1 300000\nwait\nexit 7");
    std::string expected;
    for (int n = 1; n <= 300000; ++n) expected += std::to_string(n) + "\n";
    ASSERT_GT(expected.size(), 1'000'000u);

    auto f = finished(run(piped(script)));
    EXPECT_EQ(f.exit_code, 7u);
    EXPECT_EQ(f.out.size(), expected.size());
    EXPECT_EQ(f.err.size(), expected.size());
    EXPECT_TRUE(f.out == expected);
    EXPECT_TRUE(f.err == expected);
}

TEST(RunProcess, NullStreamsGoToTheNullDevice) {
    TempDir dir;
    auto script = write_script(dir / "where",
                               "echo noise; echo noise >&2\n"
                               "t1=$(readlink /proc/$$/fd/1); t2=$(readlink /proc/$$/fd/2)\n"
                               "printf '%s\\n%s\\n' \"$t1\" \"$t2\" > \"$1\"");
    struct Case {
        Stdio out, err;
        const char* targets_prefix;  // fd 1, then fd 2
    };
    const Case cases[] = {
        {Stdio::null, Stdio::null, "/dev/null\n/dev/null\n"},
        {Stdio::piped, Stdio::null, "pipe:"},
        {Stdio::null, Stdio::piped, "/dev/null\npipe:"},
    };
    for (const auto& c : cases) {
        Command cmd{script, {(dir / "targets").string()}, std::nullopt, c.out, c.err};
        auto f = finished(run(cmd));
        EXPECT_EQ(f.exit_code, 0u);
        EXPECT_EQ(f.out, c.out == Stdio::piped ? "noise\n" : "");
        EXPECT_EQ(f.err, c.err == Stdio::piped ? "noise\n" : "");
        EXPECT_TRUE(read_file(dir / "targets").starts_with(c.targets_prefix))
            << read_file(dir / "targets");
    }
}

TEST(RunProcess, StandardInputIsTheNullDevice) {
    TempDir dir;
    // cat returns at once only if its input is at its end.
    auto script = write_script(dir / "stdin", "readlink /proc/$$/fd/0\ncat\necho \"cat:$?\"");
    auto f = finished(run(piped(script), 20s));
    EXPECT_EQ(f.out, "/dev/null\ncat:0\n");
}

TEST(RunProcess, ChildSeesOnlyItsStandardDescriptors) {
    // Descriptors this process opened without close-on-exec must not reach the child.
    int leaky = ::open("/dev/null", O_RDONLY);
    int leaky_pipe[2];
    ASSERT_GE(leaky, 0);
    ASSERT_EQ(::pipe(leaky_pipe), 0);

    // ls holds one descriptor of its own (3) for the folder it lists.
    auto f = finished(run(piped("/bin/ls", {"/proc/self/fd"})));
    EXPECT_EQ(f.out, "0\n1\n2\n3\n");

    ::close(leaky);
    ::close(leaky_pipe[0]);
    ::close(leaky_pipe[1]);
}

// Blocks one signal in the calling thread for the object's life.
class BlockedSignal {
public:
    explicit BlockedSignal(int signal) : old_(std::make_unique<sigset_t>()) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        pthread_sigmask(SIG_BLOCK, &set, old_.get());
    }
    ~BlockedSignal() { pthread_sigmask(SIG_SETMASK, old_.get(), nullptr); }
    BlockedSignal(const BlockedSignal&) = delete;
    BlockedSignal& operator=(const BlockedSignal&) = delete;

private:
    std::unique_ptr<sigset_t> old_;
};

TEST(RunProcess, ChildStartsWithCleanSignalState) {
    // A blocked signal in the spawning thread and an ignored SIGPIPE in this process must
    // not carry over. One worker, so the spawn runs on the thread that blocked the signal.
    struct sigaction old_pipe {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

    Runtime rt(1);
    auto task = []() -> Task<ProcessOutcome> {
        BlockedSignal blocked(SIGUSR1);
        auto cmd = piped("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
        co_return co_await run_process(std::move(cmd), 20s);
    };
    auto f = finished(orvi::test::run_task(rt, task()));
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    // Masks in hex, bit n-1 for signal n. glibc keeps its two internal signals (32, 33)
    // ignored in every child it spawns; no program uses them.
    unsigned long long blocked = 0, ignored = 0;
    ASSERT_EQ(std::sscanf(f.out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
        << f.out;
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & ~0x180000000ull, 0u) << f.out;
}

TEST(RunProcess, PassesTheEnvironmentExactly) {
    const std::vector<std::vector<std::string>> cases = {
        std::vector<std::string>{"A=1", "B=two words", "EMPTY=", "PATH=/nowhere"},
        std::vector<std::string>{},
    };
    for (const auto& env : cases) {
        auto cmd = piped("/usr/bin/env");
        cmd.environment = env;
        auto f = finished(run(cmd));
        EXPECT_EQ(f.exit_code, 0u);
        EXPECT_EQ(f.out, join_lines(env));
    }
}

TEST(RunProcess, InheritsTheEnvironmentWhenNoneIsGiven) {
    ::setenv("ORVI_PROCESS_TEST_MARK", "inherited value", 1);
    auto env = orvi::runtime::current_environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "ORVI_PROCESS_TEST_MARK=inherited value"),
              env.end());
    auto f = finished(run(piped("/usr/bin/env")));
    ::unsetenv("ORVI_PROCESS_TEST_MARK");
    EXPECT_EQ(f.out, join_lines(env));
}

TEST(RunProcess, ReportsAProgramThatCannotStart) {
    TempDir dir;
    write_file(dir / "not-executable", "#!/bin/sh\necho hi\n");
    fs::create_directory(dir / "folder");
    struct Case {
        fs::path program;
        const char* error;
    };
    const Case cases[] = {
        {dir / "missing", "No such file or directory"},
        {dir / "not-executable", "Permission denied"},
        {dir / "folder", "Permission denied"},
    };
    for (const auto& c : cases) {
        auto outcome = run(piped(c.program));
        ASSERT_TRUE(std::holds_alternative<NotStarted>(outcome)) << c.program;
        EXPECT_EQ(std::get<NotStarted>(outcome).error, c.error) << c.program;
    }
}

TEST(RunProcess, AWaitErrorEndsTheRunWithThatError) {
    // With SIGCHLD ignored the system reaps children itself, so waiting for one fails. The
    // run must say so when the child ends, not wait for its limit and call it a time-out.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    // The child lives a moment, so that it is watched before it goes.
    auto outcome = run(piped("/bin/sleep", {"0.2"}), 20s);
    ::sigaction(SIGCHLD, &previous, nullptr);
    ASSERT_TRUE(std::holds_alternative<NotStarted>(outcome))
        << (std::holds_alternative<TimedOut>(outcome) ? "timed out" : "finished");
    // Waiting fails; if the system was quicker still, watching it already failed.
    const std::string& error = std::get<NotStarted>(outcome).error;
    EXPECT_TRUE(error == "No child processes" || error == "No such process") << error;
}

TEST(RunProcess, SignalDeathGives128PlusSignal) {
    TempDir dir;
    struct Case {
        const char* signal;
        std::uint32_t code;
    };
    const Case cases[] = {{"TERM", 128 + SIGTERM}, {"KILL", 128 + SIGKILL}, {"INT", 128 + SIGINT},
                          {"SEGV", 128 + SIGSEGV}};
    for (const auto& c : cases) {
        auto script = write_script(dir / c.signal, std::string("kill -") + c.signal + " $$\nsleep 5");
        EXPECT_EQ(finished(run(piped(script))).exit_code, c.code) << c.signal;
    }
}

TEST(RunProcess, TimeOutKillsTheWholeTree) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* rest;
    };
    const Case cases[] = {
        {"keeps-streams", "echo partial; echo partial >&2; sleep 60"},
        // The streams end long before the process does.
        {"closes-streams", "exec >&- 2>&-; sleep 60"},
    };
    for (const auto& c : cases) {
        auto script = write_script(dir / c.name, std::string(start_grandchild) + c.rest);
        auto pid_file = dir / (std::string(c.name) + ".pids");
        auto outcome = run(piped(script, {pid_file.string()}), 1000ms);
        EXPECT_TRUE(std::holds_alternative<TimedOut>(outcome)) << c.name;
        auto pids = read_pids(pid_file);
        ASSERT_TRUE(pids) << c.name << ": the script did not get to start its grandchild";
        EXPECT_FALSE(process_alive(pids->child)) << c.name;
        EXPECT_TRUE(gone_within(pids->grandchild, 10s)) << c.name;
    }
}

TEST(RunProcess, GrandchildHoldingThePipesDoesNotHoldTheRun) {
    // After the child exits its group is ended; a grandchild that left the group keeps
    // running, but its hold on the pipes does not keep the run waiting either.
    TempDir dir;
    struct Case {
        const char* name;
        const char* start;
        bool killed;
    };
    const Case cases[] = {
        {"in-group", start_grandchild, true},
        {"own-session",
         // The child waits until the grandchild has left its group: exiting earlier
         // would let the group's end catch the grandchild before its setsid.
         "setsid sh -c 'echo > \"$0\"; exec sleep 60' \"$1.left\" &\n"
         "i=0; while [ ! -e \"$1.left\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
         "echo \"$$ $!\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n",
         false},
    };
    for (const auto& c : cases) {
        auto script = write_script(dir / c.name, std::string(c.start) + "echo done\nexit 3");
        auto pid_file = dir / (std::string(c.name) + ".pids");
        auto f = finished(run(piped(script, {pid_file.string()}), 30s));
        EXPECT_EQ(f.exit_code, 3u) << c.name;
        EXPECT_EQ(f.out, "done\n") << c.name;
        auto pids = read_pids(pid_file);
        ASSERT_TRUE(pids) << c.name;
        if (c.killed) {
            EXPECT_TRUE(gone_within(pids->grandchild, 10s)) << c.name;
        } else {
            EXPECT_TRUE(process_alive(pids->grandchild)) << c.name;
            ::kill(pids->grandchild, SIGKILL);
        }
    }
}

Task<bool> wait_for_file(fs::path file) {
    for (int i = 0; i < 1000; ++i) {
        if (read_pids(file)) co_return true;
        co_await orvi::runtime::sleep_for(10ms);
    }
    co_return false;
}

TEST(RunProcess, CancelledRunKillsTheTree) {
    TempDir dir;
    auto script = write_script(dir / "long", std::string(start_grandchild) + "sleep 60");
    auto pid_file = dir / "pids";
    Runtime rt(2);
    auto race = [](Command cmd, fs::path pids) -> Task<bool> {
        using namespace asio::experimental::awaitable_operators;
        // The run loses the race as soon as the child has written its pids and is
        // cancelled, which is how a caller abandons it.
        auto r = co_await (run_process(std::move(cmd), 60s) || wait_for_file(std::move(pids)));
        co_return std::holds_alternative<bool>(r) && std::get<bool>(r);
    };
    auto future = asio::co_spawn(asio::make_strand(rt.executor()),
                                 race(piped(script, {pid_file.string()}), pid_file),
                                 asio::use_future);
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(future.get());
    auto pids = read_pids(pid_file);
    ASSERT_TRUE(pids);
    EXPECT_TRUE(gone_within(pids->child, 10s));
    EXPECT_TRUE(gone_within(pids->grandchild, 10s));
}

Task<void> run_and_forget(Command cmd) { co_await run_process(std::move(cmd), 60s); }

TEST(RunProcess, DestroyedRunKillsTheTree) {
    TempDir dir;
    auto script = write_script(dir / "long", std::string(start_grandchild) + "sleep 60");
    auto pid_file = dir / "pids";
    std::optional<Pids> pids;
    {
        Runtime rt(2);
        orvi::runtime::spawn_detached(rt.executor(),
                                      run_and_forget(piped(script, {pid_file.string()})));
        for (int i = 0; i < 1000 && !pids; ++i) {
            std::this_thread::sleep_for(10ms);
            pids = read_pids(pid_file);
        }
        ASSERT_TRUE(pids);
        ASSERT_TRUE(process_alive(pids->child));
    }  // the runtime goes away with the run still waiting: its frame is destroyed
    EXPECT_TRUE(gone_within(pids->child, 10s));
    EXPECT_TRUE(gone_within(pids->grandchild, 10s));
}

TEST(RunProcess, ManyConcurrentRunsFinishWithoutLeakingDescriptors) {
    TempDir dir;
    auto script = write_script(dir / "n", "echo \"out $1\"; echo \"err $1\" >&2; exit $(($1 % 5))");
    Runtime rt(2);
    finished(orvi::test::run_task(rt, run_process(piped(script, {"0"}), 60s)));  // warm-up
    const auto before = open_descriptors();

    constexpr int n = 200;
    std::vector<std::future<ProcessOutcome>> runs;
    for (int i = 0; i < n; ++i)
        runs.push_back(asio::co_spawn(rt.executor(),
                                      run_process(piped(script, {std::to_string(i)}), 120s),
                                      asio::use_future));
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(runs[i].wait_for(180s), std::future_status::ready) << i;
        auto outcome = runs[i].get();
        const auto& f = finished(outcome);
        EXPECT_EQ(f.exit_code, static_cast<std::uint32_t>(i % 5));
        EXPECT_EQ(f.out, "out " + std::to_string(i) + "\n");
        EXPECT_EQ(f.err, "err " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
