/*
 * Lets coroutines sleep until an epoch counter moves. A caller takes a ticket, checks its own
 * condition, then waits with that ticket. Taken in this order, a notification that lands between
 * check and wait has already changed the epoch, so the wait returns at once.
 */
#include "handlet/dvt/notification.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <system_error>

namespace handlet {

Notification::Ticket Notification::ticket() const {
    std::lock_guard lock(state_->mutex);
    return state_->epoch;
}

void Notification::notify_waiters() {
    std::vector<std::shared_ptr<asio::steady_timer>> woken;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->epoch;
        woken.swap(state_->waiters);
    }
    for (auto& timer : woken) {
        // The cancel runs on the timer's own executor, since one asio timer must not be touched by
        // two threads at once.
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
}

asio::awaitable<void> Notification::wait(Ticket ticket) {
    std::shared_ptr<State> state = state_;
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(state->mutex);
        if (state->epoch != ticket) co_return;
        state->waiters.push_back(timer);
    }
    auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    bool notified;
    {
        std::lock_guard lock(state->mutex);
        // The epoch, not the error code, tells a notification from an outside cancel.
        notified = state->epoch != ticket;
        auto& w = state->waiters;
        w.erase(std::remove(w.begin(), w.end(), timer), w.end());
    }
    // Woken without a notification: our own caller cancelled the wait.
    if (!notified) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace handlet
