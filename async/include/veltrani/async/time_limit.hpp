// Time limits for asynchronous work, and sleeping.
//
// A limit starts when the limited work is first awaited (awaitables are lazy;
// nothing runs, and no clock is read, before that). Work that is ready when
// the deadline passes still delivers. When the limit elapses the work is
// cancelled (terminal cancellation through its cancellation slot) and awaited
// to its end, so by the time the call gives `TimedOut` the work has released
// its buffers, sockets, locks and timers.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "veltrani/result.hpp"

namespace veltrani::async {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The limit elapsed before the work ended.
struct TimedOut {
    bool operator==(const TimedOut&) const = default;
};

namespace detail {

// Runs `work` against a steady timer of `limit`. True when the work ended
// first (or was ready when the timer fired); false when the limit elapsed
// and the work was cancelled and awaited. Rethrows an exception that ended
// the work on its own; throws operation_aborted when the caller itself was
// cancelled.
asio::awaitable<bool> race_time_limit(Duration limit, asio::awaitable<void> work);
// The race itself: `deadline` ends when the limit is reached.
asio::awaitable<bool> race(asio::awaitable<void> work, asio::awaitable<void> deadline);

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> work, std::optional<Stored<T>>& out) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        out.emplace();
    } else {
        out.emplace(co_await std::move(work));
    }
}

// The two shapes of a limited call over any race (a steady timer, a test's
// clock): `race(work)` gives race_time_limit's answer.
template <class T, class Race>
asio::awaitable<Result<T, TimedOut>> limited(Race race, asio::awaitable<T> work) {
    std::optional<Stored<T>> out;
    const bool in_time = co_await race(store_result(std::move(work), out));
    if (!in_time || !out) co_return err(TimedOut{});
    if constexpr (std::is_void_v<T>) {
        co_return Result<void, TimedOut>{};
    } else {
        co_return std::move(*out);
    }
}

template <class T, class E, class Race>
asio::awaitable<Result<T, E>> limited(Race race, asio::awaitable<Result<T, E>> work, E on_timeout) {
    std::optional<Result<T, E>> out;
    const bool in_time = co_await race(store_result(std::move(work), out));
    if (!in_time || !out) co_return err(std::move(on_timeout));
    co_return std::move(*out);
}

// A race against a steady timer of `limit`.
struct TimerRace {
    Duration limit;
    asio::awaitable<bool> operator()(asio::awaitable<void> work) const { return race_time_limit(limit, std::move(work)); }
};

}  // namespace detail

// The work's value, or TimedOut when `limit` elapsed first.
template <class T>
asio::awaitable<Result<T, TimedOut>> with_time_limit(Duration limit, asio::awaitable<T> work) {
    return detail::limited(detail::TimerRace{limit}, std::move(work));
}

// The same for work that reports its own errors: an elapsed limit gives
// `on_timeout` (for example the layer's Timeout kind).
template <class T, class E>
asio::awaitable<Result<T, E>> with_time_limit(Duration limit, asio::awaitable<Result<T, E>> work, E on_timeout) {
    return detail::limited(detail::TimerRace{limit}, std::move(work), std::move(on_timeout));
}

// with_time_limit up to an absolute point of the steady clock (a point
// already passed still lets ready work deliver).
template <class T, class... Rest>
auto with_deadline(Clock::time_point deadline, asio::awaitable<T> work, Rest&&... rest) {
    Duration left = deadline - Clock::now();
    if (left < Duration::zero()) left = Duration::zero();
    return with_time_limit(left, std::move(work), std::forward<Rest>(rest)...);
}

// Suspends for `d`; cancellable (throws operation_aborted when cancelled).
asio::awaitable<void> sleep_for(Duration d);
// Suspends until `t`; cancellable.
asio::awaitable<void> sleep_until(Clock::time_point t);

}  // namespace veltrani::async
