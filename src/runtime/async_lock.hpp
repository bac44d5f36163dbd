#pragma once
// An asynchronous lock with a single holder. Waiters are resumed in arrival order and no
// thread is blocked while waiting.
#include "runtime/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>

#include <deque>
#include <mutex>

namespace orvi::runtime {

class AsyncLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        void release() {
            if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
        }

    private:
        AsyncLock* lock_ = nullptr;
    };

    AsyncLock() = default;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    // Waits until this caller holds the lock; the returned guard releases it.
    Task<Guard> lock();

private:
    void unlock();

    std::mutex mutex_;
    bool held_ = false;
    struct Waiter {
        asio::any_io_executor executor;
        asio::any_completion_handler<void()> handler;
    };
    std::deque<Waiter> waiters_;
};

}  // namespace orvi::runtime
