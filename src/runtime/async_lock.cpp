#include "runtime/async_lock.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace orvi::runtime {

namespace {
// Resumes on the waiter's own executor, never inline inside the releasing caller.
void resume(const asio::any_io_executor& ex, asio::any_completion_handler<void()> handler) {
    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
}
}  // namespace

Task<AsyncLock::Guard> AsyncLock::lock() {
    auto ex = co_await asio::this_coro::executor;
    // Named, not a temporary: g++ 12 destroys a capturing lambda temporary in a
    // full-expression with co_await twice, and ex may hold a reference-counted executor
    // (a strand).
    auto enqueue = [this, ex](asio::any_completion_handler<void()> handler) {
        std::unique_lock guard(mutex_);
        if (!held_) {
            held_ = true;
            guard.unlock();
            resume(ex, std::move(handler));
            return;
        }
        waiters_.push_back(Waiter{ex, std::move(handler)});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(enqueue,
                                                                         asio::use_awaitable);
    co_return Guard(this);
}

void AsyncLock::unlock() {
    std::unique_lock guard(mutex_);
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    // Ownership passes straight to the next waiter, so nobody can barge in between.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    guard.unlock();
    resume(next.executor, std::move(next.handler));
}

}  // namespace orvi::runtime
