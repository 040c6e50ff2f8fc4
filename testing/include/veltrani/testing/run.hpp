// Running a coroutine test body to its end, with a watchdog: a body that
// hangs ends the test program within seconds with a message naming the
// test, instead of waiting for ctest's time-out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/io_context.hpp>

#include "veltrani/async/runtime.hpp"
#include "veltrani/testing/manual_clock.hpp"

namespace veltrani::testing {

inline constexpr std::chrono::seconds kWatchdogLimit{30};

// Ends the process when it is not dismissed (destroyed) within `limit`.
// A hung coroutine cannot be unwound from outside, so the only sound end is
// the process's; ctest runs each test in a process of its own.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit = kWatchdogLimit) : thread_([this, limit] { watch(limit); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void watch(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::fprintf(stderr, "watchdog: %s.%s still running after %lld ms, ending the test program\n",
                     info ? info->test_suite_name() : "?", info ? info->name() : "?",
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Runs `work` on a private io_context until it and everything it spawned
// there ended, under the watchdog.
template <class T>
T run(asio::awaitable<T> work, std::chrono::milliseconds limit = kWatchdogLimit) {
    Watchdog watchdog(limit);
    return async::block_on(std::move(work));
}

// The same on a context the caller owns.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> work, std::chrono::milliseconds limit = kWatchdogLimit) {
    Watchdog watchdog(limit);
    return async::block_on(ctx, std::move(work));
}

// Runs `work` on a private context in `clock`'s time: the clock stands still
// while anything on the context can run, and once nothing can, it jumps to
// the earliest wait measured on it. Waits on `clock` so end in order and at
// once, with exact gaps between them. Only for work that runs on this
// context alone: a thread of its own does not keep the clock from jumping.
// Returns when the work has ended; what it left running is dropped.
template <class T>
T run_on_clock(ManualClock& clock, asio::awaitable<T> work, std::chrono::milliseconds limit = kWatchdogLimit) {
    Watchdog watchdog(limit);
    asio::io_context ctx(1);
    std::optional<async::detail::Stored<T>> out;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(ctx, async::detail::store_result(std::move(work), out), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    while (!done) {
        if (ctx.stopped()) ctx.restart();
        if (ctx.poll() > 0 || done) continue;
        if (clock.advance_to_next_wait()) continue;
        // Nothing to run and nothing waits on the clock: a real wait (a
        // socket, a timer of the machine's clock) is due to wake the work.
        if (ctx.stopped()) ctx.restart();
        ctx.run_one_for(std::chrono::milliseconds(10));
    }
    // Let what the work's end made ready run (a task's own unwinding).
    ctx.restart();
    ctx.poll();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// What run_until_done gives: the work's value, or none when the limit came
// first (for work without a value, whether it ended).
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// Runs `ctx` until `work` has ended, even while other tasks spawned there go
// on (a fake server, a network stack); none when `limit` passed first. The
// limit is the test's own: it is not the watchdog, which still ends a
// program whose work neither ends nor yields. An exception that ended the
// work is rethrown here.
template <class T>
Outcome<T> run_until_done(asio::io_context& ctx, asio::awaitable<T> work,
                          std::chrono::milliseconds limit = kWatchdogLimit) {
    // Shared with the spawned task, which may outlive a wait that gave up.
    struct State {
        std::optional<async::detail::Stored<T>> out;
        std::exception_ptr failure;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    Watchdog watchdog(limit + kWatchdogLimit);
    asio::co_spawn(
        ctx,
        [](std::shared_ptr<State> state, asio::awaitable<T> work) -> asio::awaitable<void> {
            co_await async::detail::store_result(std::move(work), state->out);
        }(state, std::move(work)),
        [state](std::exception_ptr e) {
            state->failure = e;
            state->done = true;
        });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!state->done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (ctx.stopped()) ctx.restart();
        // Nothing left to run while the work still waits: it never ends.
        if (ctx.run_one_until(deadline) == 0 && ctx.stopped() && !state->done) break;
    }
    if (state->failure) std::rethrow_exception(state->failure);
    if constexpr (std::is_void_v<T>) {
        return state->out.has_value();
    } else {
        if (!state->out) return std::nullopt;
        return std::move(*state->out);
    }
}

// The same on a private context made for the call. Once the work has ended,
// what it left behind there (a job on another thread that still reports
// back) runs to its end too before the context goes, within the limit.
template <class T>
Outcome<T> run_until_done(asio::awaitable<T> work, std::chrono::milliseconds limit = kWatchdogLimit) {
    asio::io_context ctx(1);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto out = run_until_done(ctx, std::move(work), limit);
    if (out) {
        Watchdog watchdog(limit + kWatchdogLimit);
        ctx.restart();
        ctx.run_until(deadline);
    }
    return out;
}

// Runs every task on `ctx` until all of them, and what they spawned there,
// have ended, under the watchdog. The first exception that ended a task is
// rethrown once all have ended.
template <class... More>
void run_all(asio::io_context& ctx, asio::awaitable<void> first, More... more) {
    Watchdog watchdog;
    std::exception_ptr failure;
    auto spawn = [&](asio::awaitable<void> task) {
        asio::co_spawn(ctx, std::move(task), [&failure](std::exception_ptr e) {
            if (e && !failure) failure = e;
        });
    };
    spawn(std::move(first));
    (spawn(std::move(more)), ...);
    ctx.restart();
    ctx.run();
    if (failure) std::rethrow_exception(failure);
}

// Lets the other ready work of this executor run once.
inline asio::awaitable<void> yield_now() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace veltrani::testing
