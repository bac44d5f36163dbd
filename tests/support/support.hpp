#pragma once
// Shared pieces of the tests: temporary folders, running a task to its end, scripts
// written on the fly, and a throw-away TLS certificate for local HTTPS servers.
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <string>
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

// A self-signed certificate for "localhost" and 127.0.0.1, written as PEM files.
struct TestCertificate {
    fs::path cert_file;
    fs::path key_file;
};
TestCertificate make_test_certificate(const fs::path& folder);

}  // namespace orvi::test
