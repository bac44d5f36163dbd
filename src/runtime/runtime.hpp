#pragma once
// The async runtime: a worker pool running C++20 coroutines, detached spawns, and a
// process-wide pool for blocking work that coroutines await without holding a worker.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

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
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto initiate = [](auto handler, F f) {
        // The caller's pool must keep running while f is away. That claim is handed back
        // inside the completion, on the caller's own thread: once the caller has resumed,
        // the blocking thread holds nothing of its pool, so the pool may be torn down at
        // once (tests make and drop a runtime per task).
        auto caller = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
        auto job = [f = std::move(f), handler = std::move(handler),
                    caller = std::move(caller)]() mutable {
            std::exception_ptr error;
            std::optional<Value> value;
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    value.emplace();
                } else {
                    value.emplace(f());
                }
            } catch (...) {
                error = std::current_exception();
            }
            auto target = asio::prefer(caller, asio::execution::outstanding_work.untracked);
            asio::post(target, [handler = std::move(handler), caller = std::move(caller), error,
                                value = std::move(value)]() mutable {
                auto claim = std::move(caller);
                std::move(handler)(error, std::move(value));
            });
        };
        asio::post(blocking_pool(), std::move(job));
    };
    // Named objects, not temporaries, in the co_await: g++ 12 destroys a capturing lambda
    // temporary there at a wrong address (one capture destroyed twice, another never).
    auto op = asio::async_initiate<const asio::use_awaitable_t<>,
                                   void(std::exception_ptr, std::optional<Value>)>(
        std::move(initiate), asio::use_awaitable, std::move(f));
    auto value = co_await std::move(op);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// Suspends the calling task for the given time.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace orvi::runtime
