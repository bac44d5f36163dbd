// The asynchronous lock: one holder at a time, waiters served in arrival order.
#include "runtime/async_lock.hpp"
#include "support/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvi::runtime::AsyncLock;
using orvi::runtime::Runtime;
using orvi::runtime::Task;
using orvi::runtime::sleep_for;

// Counts the holders inside a critical section and remembers the most seen at once.
struct Occupancy {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    void enter() {
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --inside; }
};

// Polls a condition from a task, for at most about ten seconds.
Task<bool> eventually(std::function<bool()> condition) {
    for (int i = 0; i < 10000; ++i) {
        if (condition()) co_return true;
        co_await sleep_for(1ms);
    }
    co_return condition();
}

struct FifoState {
    AsyncLock lock;
    Occupancy occupancy;
    std::atomic<int> queued{0};
    std::atomic<int> done{0};
    std::mutex order_mutex;
    std::vector<int> order;
};

// One contender. It runs on a strand of its own, so contenders run in parallel on the
// pool; the post below runs on that strand only after this handler has returned, that is
// after lock() has put this contender in the queue. That is what makes arrival order
// something the test controls.
Task<void> contender(FifoState& s, int index) {
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [&s, index] { s.queued = index + 1; });
    auto guard = co_await s.lock.lock();
    s.occupancy.enter();
    {
        std::lock_guard g(s.order_mutex);
        s.order.push_back(index);
    }
    co_await sleep_for(2ms);  // held across a suspension, maybe resumed on another thread
    s.occupancy.leave();
    ++s.done;
}

TEST(AsyncLock, HoldersNeverOverlapAndAcquireInArrivalOrder) {
    constexpr int n = 50;
    Runtime rt(4);
    FifoState s;
    auto driver = [](Runtime& rt, FifoState& s) -> Task<bool> {
        // Hold the lock while everybody arrives, one after another.
        auto first = co_await s.lock.lock();
        for (int i = 0; i < n; ++i) {
            asio::co_spawn(asio::make_strand(rt.executor()), contender(s, i), asio::detached);
            auto arrived = [&s, i] { return s.queued.load() == i + 1; };
            if (!co_await eventually(arrived)) co_return false;
        }
        first.release();
        auto all_done = [&s] { return s.done.load() == n; };
        co_return co_await eventually(all_done);
    };
    ASSERT_TRUE(orvi::test::run_task(rt, driver(rt, s)));

    std::vector<int> expected(n);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(s.order, expected);
    EXPECT_EQ(s.occupancy.most.load(), 1);
}

TEST(AsyncLock, ManyContendersAllGetThroughOneAtATime) {
    // No arrival order here: contenders race from all worker threads and re-enter, which
    // would expose a lost wake-up as a hang and a double grant as overlap.
    constexpr int tasks = 100;
    constexpr int rounds = 5;
    Runtime rt(4);
    AsyncLock lock;
    Occupancy occupancy;
    int unguarded_counter = 0;  // only ever touched under the lock
    std::vector<std::future<void>> runs;
    for (int t = 0; t < tasks; ++t) {
        runs.push_back(asio::co_spawn(
            rt.executor(),
            [&]() -> Task<void> {
                for (int r = 0; r < rounds; ++r) {
                    auto guard = co_await lock.lock();
                    occupancy.enter();
                    int seen = unguarded_counter;
                    co_await sleep_for(std::chrono::microseconds(100));
                    unguarded_counter = seen + 1;
                    occupancy.leave();
                }
            },
            asio::use_future));
    }
    for (auto& f : runs) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(unguarded_counter, tasks * rounds);
    EXPECT_EQ(occupancy.most.load(), 1);
}

// Takes the lock on the runtime and tells whether it came within ten seconds.
bool acquirable(Runtime& rt, AsyncLock& lock) {
    auto f = asio::co_spawn(
        rt.executor(), [&]() -> Task<void> { auto g = co_await lock.lock(); }, asio::use_future);
    return f.wait_for(10s) == std::future_status::ready;
}

TEST(AsyncLock, GuardReleasesOnScopeExitAndTheLockIsAtOnceFreeAgain) {
    AsyncLock lock;  // outlives the runtime: a stuck waiter is destroyed with it
    Runtime rt(2);
    auto body = [](AsyncLock& lock) -> Task<int> {
        int acquired = 0;
        for (int i = 0; i < 3; ++i) {
            auto g = co_await lock.lock();
            ++acquired;
        }  // each guard released at the end of its iteration
        co_return acquired;
    };
    EXPECT_EQ(orvi::test::run_task(rt, body(lock)), 3);
    EXPECT_TRUE(acquirable(rt, lock));
}

TEST(AsyncLock, MoveAssignmentLetsGoOfTheOldLock) {
    AsyncLock a, b;
    Runtime rt(2);
    auto body = [](AsyncLock& a, AsyncLock& b) -> Task<void> {
        auto ga = co_await a.lock();
        auto gb = co_await b.lock();
        ga = std::move(gb);              // lets go of a, now holds b
        auto again = co_await a.lock();  // would wait forever if a were still held
    };
    auto done = asio::co_spawn(rt.executor(), body(a, b), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(acquirable(rt, a));
    EXPECT_TRUE(acquirable(rt, b));
}

TEST(AsyncLock, HeldLockWaitsForItsGuardEvenAfterAMove) {
    AsyncLock lock;
    Runtime rt(2);
    std::promise<void> release;
    std::atomic<bool> held{false};
    std::atomic<bool> second_got_it{false};
    auto holder = asio::co_spawn(
        rt.executor(),
        [&]() -> Task<void> {
            AsyncLock::Guard kept;
            {
                auto g = co_await lock.lock();
                kept = std::move(g);
                g.release();  // moved-from: holds nothing, releases nothing
            }
            held = true;
            co_await orvi::runtime::run_blocking([&] { release.get_future().wait(); });
        },
        asio::use_future);
    asio::co_spawn(
        rt.executor(),
        [&]() -> Task<void> {
            auto holder_has_it = [&] { return held.load(); };
            if (!co_await eventually(holder_has_it)) co_return;
            auto g = co_await lock.lock();
            second_got_it = true;
        },
        asio::detached);
    for (int i = 0; i < 1000 && !held; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(held.load());
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(second_got_it.load());
    release.set_value();
    ASSERT_EQ(holder.wait_for(10s), std::future_status::ready);
    for (int i = 0; i < 1000 && !second_got_it; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(second_got_it.load());
}

}  // namespace
