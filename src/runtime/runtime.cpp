#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <thread>

namespace orvi::runtime {

namespace {
unsigned default_workers() {
    return std::max(2u, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(unsigned worker_threads)
    : pool_(worker_threads == 0 ? default_workers() : worker_threads) {}

Runtime::~Runtime() {
    pool_.stop();
    pool_.join();
}

asio::any_io_executor Runtime::executor() { return pool_.get_executor(); }

void Runtime::join() { pool_.join(); }

void spawn_detached(const asio::any_io_executor& ex, Task<void> task) {
    asio::co_spawn(ex, std::move(task), [](const std::exception_ptr&) {});
}

asio::thread_pool& blocking_pool() {
    // Blocking calls are few and mostly network transfers; enough threads that a handful
    // of long uploads never starve a file operation. Never destroyed: detached tasks may
    // still be using it while the process exits.
    static auto* pool = new asio::thread_pool(32);
    return *pool;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace orvi::runtime
