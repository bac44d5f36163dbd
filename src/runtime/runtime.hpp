#pragma once
// The async runtime: a worker pool running C++20 coroutines, detached spawns, and a
// process-wide pool for blocking work that coroutines await without holding a worker.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <type_traits>
#include <utility>

namespace orvi::runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// The pool that runs every task. The program makes one; tests make their own.
class Runtime {
public:
    explicit Runtime(unsigned worker_threads = 0);  // 0: one per core, at least 2
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor();
    // Waits for every spawned task to finish, then stops the workers.
    void join();

private:
    asio::thread_pool pool_;
};

// Starts a task nobody waits for. An exception escaping it is dropped: detached tasks
// report nothing.
void spawn_detached(const asio::any_io_executor& ex, Task<void> task);

// The process-wide pool for blocking calls (file system, libcurl transfers).
asio::thread_pool& blocking_pool();

// Runs f on the blocking pool and resumes the caller on its own executor with the result.
// Exceptions thrown by f are rethrown in the caller.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    // Named objects, not temporaries: g++ 12 destroys a capturing lambda temporary inside a
    // co_await expression at a wrong address (one capture destroyed twice, another never).
    auto call = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
    auto op = asio::co_spawn(blocking_pool(), std::move(call), asio::use_awaitable);
    co_return co_await std::move(op);
}

// Suspends the calling task for the given time.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace orvi::runtime
