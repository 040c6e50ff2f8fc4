#include "veltrani/async/clock_wait.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <system_error>

#include "veltrani/async/oneshot.hpp"

namespace veltrani::async {

namespace detail {

namespace {

// Drops the clock's call when the wait ends any way, cancellation included.
struct CallGuard {
    const SteppedClock* clock;
    std::uint64_t id;
    ~CallGuard() { clock->cancel_call(id); }
};

asio::awaitable<void> stepped_sleep_until(const SteppedClock* clock, std::chrono::steady_clock::time_point t) {
    while (clock->steady_now() < t) {
        auto [sender, receiver] = make_oneshot<bool>();
        auto shared = std::make_shared<ReplySender<bool>>(std::move(sender));
        CallGuard guard{clock, clock->call_at(t, [shared] { (void)shared->send(true); })};
        // Throws operation_aborted when the caller is cancelled.
        (void)co_await receiver.receive();
    }
}

asio::awaitable<void> stepped_deadline_branch(const SteppedClock* clock, std::chrono::steady_clock::time_point t) {
    co_await stepped_sleep_until(clock, t);
    // As the timer's branch: work that is ready at the deadline still delivers.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> clock_sleep_until(const platform::Clock* clock, std::chrono::steady_clock::time_point t) {
    if (const auto* stepped = dynamic_cast<const SteppedClock*>(clock)) {
        co_await stepped_sleep_until(stepped, t);
        co_return;
    }
    const auto left = t - clock->steady_now();
    if (left > Duration::zero()) co_await async::sleep_for(left);
}

asio::awaitable<bool> race_clock_limit(const SteppedClock* clock, Duration limit, asio::awaitable<void> work) {
    // Read here, i.e. when the limited work is first awaited.
    const auto deadline = clock->steady_now() + limit;
    co_return co_await race(std::move(work), stepped_deadline_branch(clock, deadline));
}

}  // namespace detail

asio::awaitable<void> sleep_for(const platform::Clock& clock, Duration d) {
    const platform::Clock* c = &clock;
    // The start is read when the sleep is first awaited, as a timer's would be.
    return [](const platform::Clock* c, Duration d) -> asio::awaitable<void> {
        co_await detail::clock_sleep_until(c, c->steady_now() + d);
    }(c, d);
}

}  // namespace veltrani::async
