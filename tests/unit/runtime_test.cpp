// The worker pool, detached tasks, timers and the blocking pool.
#include "runtime/runtime.hpp"
#include "support/support.hpp"

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvi::runtime::Runtime;
using orvi::runtime::Task;
using orvi::runtime::blocking_pool;
using orvi::runtime::run_blocking;

// True when the calling thread is one of the given pool's workers.
bool on_pool(const asio::any_io_executor& ex) {
    // target returns null when the executor wraps anything other than a thread_pool executor, so
    // any other executor kind reads as not on a pool.
    const auto* pool = ex.target<asio::thread_pool::executor_type>();
    return pool != nullptr && pool->running_in_this_thread();
}

// The callable must run on a blocking_pool thread and not on any worker of ex's pool, and the
// coroutine must resume on a worker of that pool afterwards. inside_on_worker starts true, so its
// EXPECT_FALSE passes only if the probe actually reported false.
TEST(RunBlocking, RunsOnTheBlockingPoolAndResumesOnTheCallersWorker) {
    Runtime rt(2);
    struct Seen {
        bool before_on_worker = false;
        bool inside_on_blocking_pool = false;
        bool inside_on_worker = true;
        bool after_on_worker = false;
        bool different_thread = false;
        int value = 0;
    };
    auto body = []() -> Task<Seen> {
        Seen seen;
        auto ex = co_await asio::this_coro::executor;
        seen.before_on_worker = on_pool(ex);
        auto caller = std::this_thread::get_id();
        // Lambdas that capture by value are named before a co_await: g++ 12 destroys such a
        // temporary twice when it sits in a full-expression with co_await.
        auto probe = [ex] {
            // The tuple is built inside the blocking call, so every field describes the thread the
            // callable ran on, not the coroutine's thread.
            return std::tuple{42, std::this_thread::get_id(),
                              blocking_pool().get_executor().running_in_this_thread(),
                              on_pool(ex)};
        };
        auto [value, thread, on_blocking, on_worker] = co_await run_blocking(std::move(probe));
        seen.value = value;
        seen.different_thread = thread != caller;
        seen.inside_on_blocking_pool = on_blocking;
        seen.inside_on_worker = on_worker;
        seen.after_on_worker = on_pool(ex);
        co_return seen;
    };
    auto seen = orvi::test::run_task(rt, body());
    EXPECT_TRUE(seen.before_on_worker);
    EXPECT_TRUE(seen.different_thread);
    EXPECT_TRUE(seen.inside_on_blocking_pool);
    EXPECT_FALSE(seen.inside_on_worker);
    EXPECT_TRUE(seen.after_on_worker);
    EXPECT_EQ(seen.value, 42);
}

TEST(RunBlocking, DoesNotHoldTheWorkerWhileItWaits) {
    // One worker: the blocking call waits for something only another task on that same
    // worker can give, which works only if the worker is free meanwhile.
    Runtime rt(1);
    // shared_ptr lets the spawned task keep the promise alive apart from body's frame, which holds
    // the other reference.
    auto given = std::make_shared<std::promise<void>>();
    auto body = [](std::shared_ptr<std::promise<void>> given) -> Task<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto future = given->get_future();
        // The spawned task can only run on the single worker. If run_blocking kept that worker
        // busy during the wait, set_value would not happen before the 10 s timeout, and the result
        // would be false.
        orvi::runtime::spawn_detached(ex, [](std::shared_ptr<std::promise<void>> g) -> Task<void> {
            g->set_value();
            co_return;
        }(given));
        // std::future is move-only, so it is moved into the lambda that takes it to the blocking
        // thread.
        auto wait = [f = std::move(future)]() mutable {
            return f.wait_for(10s) == std::future_status::ready;
        };
        co_return co_await run_blocking(std::move(wait));
    };
    EXPECT_TRUE(orvi::test::run_task(rt, body(given)));
}

TEST(RunBlocking, PassesExceptionsAndMoveOnlyResultsToTheCaller) {
    Runtime rt(2);
    auto body = []() -> Task<std::string> {
        std::string out;
        try {
            // An exception thrown on the blocking thread is rethrown at the co_await, so control
            // goes to the catch and "no exception;" is never appended.
            co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
            out += "no exception;";
        } catch (const std::runtime_error& e) {
            out += std::string("caught ") + e.what() + ";";
        }
        // A unique_ptr result can only be moved, so this checks that the value is moved back to
        // the caller.
        auto p = co_await run_blocking([] { return std::make_unique<int>(7); });
        out += "value " + std::to_string(*p) + ";";
        bool ran = false;
        // Capturing ran by reference holds because body stays suspended until the callable has
        // finished.
        co_await run_blocking([&ran] { ran = true; });
        out += ran ? "void ran" : "void skipped";
        co_return out;
    };
    EXPECT_EQ(orvi::test::run_task(rt, body()), "caught disk on fire;value 7;void ran");
}

TEST(Runtime, JoinWaitsForDetachedTasksAndDropsTheirExceptions) {
    // finished is declared before rt, so it is destroyed after rt and stays valid for the tasks
    // while join waits.
    std::atomic<int> finished{0};
    Runtime rt(2);
    // Twenty detached tasks sleep 5 to 24 ms, and the even-numbered half then throw. join must
    // return only after all of them have counted, and the thrown exceptions must not escape join.
    for (int i = 0; i < 20; ++i) {
        orvi::runtime::spawn_detached(rt.executor(), [](std::atomic<int>& f, int i) -> Task<void> {
            co_await orvi::runtime::sleep_for(std::chrono::milliseconds(5 + i));
            ++f;
            if (i % 2 == 0) throw std::runtime_error("dropped");
        }(finished, i));
    }
    rt.join();
    EXPECT_EQ(finished.load(), 20);
}

TEST(Runtime, SleepForWaitsAtLeastTheGivenTime) {
    Runtime rt(2);
    auto body = []() -> Task<std::chrono::steady_clock::duration> {
        auto start = std::chrono::steady_clock::now();
        co_await orvi::runtime::sleep_for(50ms);
        co_return std::chrono::steady_clock::now() - start;
    };
    // Elapsed time is measured on the steady clock inside the coroutine. Scheduling delay can only
    // lengthen it, so only the lower bound is checked.
    EXPECT_GE(orvi::test::run_task(rt, body()), 50ms);
}

}  // namespace
