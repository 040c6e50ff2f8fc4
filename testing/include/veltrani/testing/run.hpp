// Running a coroutine test body to its end, with a watchdog: a body that
// hangs ends the test program within seconds with a message naming the
// test, instead of waiting for ctest's time-out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "veltrani/async/runtime.hpp"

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

}  // namespace veltrani::testing
