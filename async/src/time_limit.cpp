#include "veltrani/async/time_limit.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

namespace veltrani::async {

namespace {

asio::awaitable<void> deadline_branch(asio::steady_timer& timer) {
    co_await timer.async_wait(asio::use_awaitable);
    // Let completions that are already queued behind the timer reach the
    // work first: work that is ready at the deadline still delivers.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

namespace detail {

asio::awaitable<bool> race(asio::awaitable<void> work, asio::awaitable<void> deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, work_error, deadline_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(work), asio::experimental::deferred),
            asio::co_spawn(ex, std::move(deadline), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)deadline_error;
    if (order[0] == 0) {
        if (work_error) std::rethrow_exception(work_error);
        co_return true;
    }
    // The deadline won; both branches have ended by now.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
    co_return false;
}

asio::awaitable<bool> race_time_limit(Duration limit, asio::awaitable<void> work) {
    auto ex = co_await asio::this_coro::executor;
    // Armed here, i.e. when the limited work is first awaited.
    asio::steady_timer timer(ex, limit);
    co_return co_await race(std::move(work), deadline_branch(timer));
}

}  // namespace detail

asio::awaitable<void> sleep_for(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(Clock::time_point t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace veltrani::async
