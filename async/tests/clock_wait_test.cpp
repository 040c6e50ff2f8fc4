// Waits measured on an injected clock: on a hand-moved clock they end when
// it passes their time, exactly; on the machine's clock they are timers.
#include "veltrani/testing/run.hpp"
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <string>
#include <vector>

#include "veltrani/async/clock_wait.hpp"
#include "veltrani/async/task.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/result.hpp"
#include "veltrani/testing/manual_clock.hpp"

using namespace veltrani;
using namespace std::chrono_literals;
using veltrani::testing::ManualClock;

namespace {

struct Failure {
    std::string what;
    bool operator==(const Failure&) const = default;
};

// The coroutine keeps only a reference to the clock, so the clock must outlive the awaitable.
asio::awaitable<Result<int, Failure>> answer_after(const platform::Clock& clock, async::Duration d, int value) {
    co_await async::sleep_for(clock, d);
    co_return value;
}

// Lets every handler that is ready run, a few rounds deep.
asio::awaitable<void> settle() {
    for (int i = 0; i < 20; ++i) co_await veltrani::testing::yield_now();
}

}  // namespace

TEST(ClockWait, ASleepEndsExactlyWhenTheClockPassesItsTime) {
    ManualClock clock;
    // The closure is a temporary that lives until run returns, so the coroutine may use its
    // captures throughout.
    veltrani::testing::run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto sleeper = async::spawn(ex, async::sleep_for(clock, 100ms));
        // The sleep reads its start when it first runs. Moving the clock before that would push
        // its end later.
        co_await settle();
        EXPECT_EQ(clock.pending_waits(), 1u);
        clock.advance(99ms);
        co_await settle();
        EXPECT_FALSE(sleeper.is_finished());
        // 99 + 1 reaches the 100 ms mark exactly; the wait loop tests `now < t`, so equality ends
        // it.
        clock.advance(1ms);
        EXPECT_TRUE(co_await sleeper.join());
        EXPECT_EQ(clock.pending_waits(), 0u);
        // A time already reached does not wait at all.
        co_await async::sleep_until(clock, clock.steady_now() - 1s);
        // The deadline equals the present time. Nobody moves the clock any more, so a real wait
        // here would hang.
        co_await async::sleep_for(clock, 0ms);
    }());
}

TEST(ClockWait, ACancelledSleepLeavesNoWaitBehind) {
    ManualClock clock;
    veltrani::testing::run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // The clock stands still, so the hour-long sleep can end only by the cancellation that
        // follows the yield's win.
        auto outcome = co_await (async::sleep_for(clock, 1h) || veltrani::testing::yield_now());
        EXPECT_EQ(outcome.index(), 1u);
        EXPECT_EQ(clock.pending_waits(), 0u);
    }());
}

TEST(ClockWait, TimeLimitCountsFromTheFirstAwaitAndWorkInTimeDelivers) {
    ManualClock clock;
    veltrani::testing::run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Made, then the clock moves past the limit: the limit has not begun.
        auto limited = async::with_time_limit(clock, 50ms, answer_after(clock, 40ms, 7), Failure{"late"});
        clock.advance(1h);
        auto task = async::spawn(ex, std::move(limited));
        co_await settle();
        // Counted from the task's start, the answer is due at 40 ms and the limit at 50 ms, so the
        // work wins.
        clock.advance(40ms);
        // value() unwraps the task's own outcome and leaves the limited call's Result.
        auto in_time = (co_await task.join()).value();
        EXPECT_TRUE(in_time && *in_time == 7);

        auto slow =
            async::spawn(ex, async::with_time_limit(clock, 50ms, answer_after(clock, 80ms, 8), Failure{"late"}));
        co_await settle();
        // At 49 ms neither the limit (50) nor the work (80) is due.
        clock.advance(49ms);
        co_await settle();
        EXPECT_FALSE(slow.is_finished());
        // The limit is reached here with the work still 30 ms short of its end.
        clock.advance(1ms);
        auto late = (co_await slow.join()).value();
        EXPECT_TRUE(!late && late.error() == Failure{"late"});
        // The losing work was cancelled and awaited: it waits no more.
        EXPECT_EQ(clock.pending_waits(), 0u);

        // Without an `on_timeout` argument the elapsed limit is reported as TimedOut.
        auto untyped = async::spawn(ex, async::with_time_limit(clock, 10ms, async::sleep_for(clock, 20ms)));
        co_await settle();
        clock.advance(10ms);
        EXPECT_FALSE((co_await untyped.join()).value());
    }());
}

TEST(ClockWait, OnTheMachinesClockWaitsAreTimers) {
    const auto& clock = platform::system_clock();
    veltrani::testing::run([&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        co_await async::sleep_for(clock, 30ms);
        // Real time has only a lower bound here, as a busy machine may wake the sleeper late.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
        // Named, not a temporary of the co_await expression (GCC 12 destroys those twice).
        Failure on_timeout{"late"};
        auto late = co_await async::with_time_limit(clock, 20ms, answer_after(clock, 10s, 1), on_timeout);
        EXPECT_FALSE(late);
        // Well under the work's 10 s: the sleep was cancelled, not waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }());
}

TEST(RunOnClock, WaitsEndInTheirOrderAtTheirExactTimes) {
    ManualClock clock;
    const auto t0 = clock.steady_now();
    std::vector<std::pair<int, async::Duration>> ended;
    veltrani::testing::run_on_clock(clock, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The coroutines reach `ended` and `clock` through this closure, so it stays a named local
        // until all three are joined.
        auto one = [&](int id, async::Duration d) -> asio::awaitable<void> {
            co_await async::sleep_for(clock, d);
            ended.emplace_back(id, clock.steady_now() - t0);
        };
        // Spawned out of time order, so the result shows that deadlines decide and not the order
        // of spawning. Nothing in this body moves the clock; run_on_clock has to.
        auto a = async::spawn(ex, one(1, 30ms));
        auto b = async::spawn(ex, one(2, 10ms));
        auto c = async::spawn(ex, one(3, 5min));
        (void)co_await a.join();
        (void)co_await b.join();
        (void)co_await c.join();
    }());
    // The offsets are compared for equality, which works only because the clock stops exactly at
    // each deadline.
    const std::vector<std::pair<int, async::Duration>> expected{{2, 10ms}, {1, 30ms}, {3, 5min}};
    EXPECT_EQ(ended, expected);
}
