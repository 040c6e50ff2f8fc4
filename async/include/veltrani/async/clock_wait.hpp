// Waiting by an injected clock (platform::Clock). On the machine's clock a
// wait is a steady timer, exactly as sleep_for and with_time_limit; a clock
// that moves only when it is moved (a test's) wakes its waiters as it passes
// their time, so a time rule is checked without sleeping.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "veltrani/async/time_limit.hpp"
#include "veltrani/platform/clock.hpp"
#include "veltrani/result.hpp"

namespace veltrani::async {

// A clock whose steady time moves only by explicit steps.
class SteppedClock : public platform::Clock {
public:
    // Calls `wake` once the steady time has reached `t`: at once when it has
    // already, else from the thread that moves the clock past it. Never
    // under a lock of the clock. The id cancels a call not yet made.
    virtual std::uint64_t call_at(std::chrono::steady_clock::time_point t, std::function<void()> wake) const = 0;
    virtual void cancel_call(std::uint64_t id) const = 0;
};

namespace detail {

asio::awaitable<void> clock_sleep_until(const platform::Clock* clock, std::chrono::steady_clock::time_point t);
// True when the work ended first; as race_time_limit, measured on `clock`.
asio::awaitable<bool> race_clock_limit(const SteppedClock* clock, Duration limit, asio::awaitable<void> work);

// A race against `limit` measured on a stepped clock.
struct ClockRace {
    const SteppedClock* clock;
    Duration limit;
    asio::awaitable<bool> operator()(asio::awaitable<void> work) const {
        return race_clock_limit(clock, limit, std::move(work));
    }
};

template <class T>
asio::awaitable<Result<T, TimedOut>> clock_limited(const SteppedClock* clock, Duration limit, asio::awaitable<T> work) {
    return limited(ClockRace{clock, limit}, std::move(work));
}

template <class T, class E>
asio::awaitable<Result<T, E>> clock_limited(const SteppedClock* clock, Duration limit,
                                            asio::awaitable<Result<T, E>> work, E on_timeout) {
    return limited(ClockRace{clock, limit}, std::move(work), std::move(on_timeout));
}

}  // namespace detail

// Suspends until `clock` reads `t`; cancellable (operation_aborted).
inline asio::awaitable<void> sleep_until(const platform::Clock& clock, std::chrono::steady_clock::time_point t) {
    return detail::clock_sleep_until(&clock, t);
}

// Suspends for `d` of `clock`'s time, counted from when it is first awaited.
asio::awaitable<void> sleep_for(const platform::Clock& clock, Duration d);

// with_time_limit measured on `clock`; on the machine's clock it is
// with_time_limit itself. The clock must outlive the wait.
template <class T>
asio::awaitable<Result<T, TimedOut>> with_time_limit(const platform::Clock& clock, Duration limit,
                                                     asio::awaitable<T> work) {
    if (const auto* stepped = dynamic_cast<const SteppedClock*>(&clock))
        return detail::clock_limited(stepped, limit, std::move(work));
    return with_time_limit(limit, std::move(work));
}

template <class T, class E>
asio::awaitable<Result<T, E>> with_time_limit(const platform::Clock& clock, Duration limit,
                                              asio::awaitable<Result<T, E>> work, E on_timeout) {
    if (const auto* stepped = dynamic_cast<const SteppedClock*>(&clock))
        return detail::clock_limited(stepped, limit, std::move(work), std::move(on_timeout));
    return with_time_limit(limit, std::move(work), std::move(on_timeout));
}

}  // namespace veltrani::async
