#pragma once
// Shared pieces of the tests: temporary folders, running a task to its end, scripts
// written on the fly, pseudo-random data, a gate for server handlers, and a throw-away TLS
// certificate for local HTTPS servers.
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>
#include <string_view>

namespace orvi::test {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

// Runs one task on a runtime to its end and returns its result (or rethrows).
template <class T>
T run_task(runtime::Runtime& rt, runtime::Task<T> task) {
    auto future = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
    return future.get();
}

// One runtime for the whole test program, never destroyed: tasks may leave detached work
// behind (prefetches, blocking-pool completions) that must never meet a dead pool.
runtime::Runtime& shared_runtime();

template <class T>
T run_task(runtime::Task<T> task) {
    return run_task(shared_runtime(), std::move(task));
}

void write_file(const fs::path& path, std::string_view content);
std::string read_file(const fs::path& path);

// Writes an executable shell script ("#!/bin/sh" is added) and returns its path.
fs::path write_script(const fs::path& path, std::string_view body);

// Sets a file's modification time to now + offset (negative: in the past).
void set_mtime_from_now(const fs::path& path, std::chrono::seconds offset);

// True while a process with this pid exists (and is not a zombie).
bool process_alive(int pid);

// Deterministic bytes that do not compress or repeat in any short period. `state` carries
// on from one call to the next, so a long stream can be made piece by piece.
void fill_pseudo_random(std::span<char> buf, std::uint64_t& state);

// Incompressible bytes, the same for the same seed.
std::string random_bytes(std::size_t size, std::uint64_t seed);

// Writes `size` such bytes to a file, 1 MiB at a time, without holding them all in memory.
// `each_chunk`, when given, sees every piece as it is written (to digest it, say).
void write_random_file(const fs::path& path, std::uint64_t size, std::uint64_t seed,
                       const std::function<void(std::span<const char>)>& each_chunk = {});

// Holds server handlers until the test lets them go. Waiting is bounded, so that a failing
// test cannot wedge a server's shutdown.
class Gate {
public:
    explicit Gate(std::chrono::milliseconds bound) : bound_(bound) {}
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, bound_, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::chrono::milliseconds bound_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A self-signed certificate for "localhost" and 127.0.0.1, written as PEM files.
struct TestCertificate {
    fs::path cert_file;
    fs::path key_file;
};
TestCertificate make_test_certificate(const fs::path& folder);

// The middle value of a benchmark's rounds (the mean of the two middle ones for an even count).
double median(std::vector<double> values);

}  // namespace orvi::test
