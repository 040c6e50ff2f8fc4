// A wake-up that reaches every task waiting at that moment and keeps nothing
// for later ones. A waiter takes a ticket first (announcing its wait), then
// checks what it waits for, then waits with the ticket: a wake-up between
// the check and the wait is not missed. Safe across threads and io_contexts;
// each waiter resumes on its own executor.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "veltrani/async/detail/wait_queue.hpp"

namespace veltrani::async {

class Notify {
public:
    using Ticket = std::uint64_t;

    Notify() : state_(std::make_shared<State>()) {}
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    Ticket ticket() const {
        std::lock_guard lock(state_->mutex);
        return state_->epoch;
    }

    // Wakes every waiter whose ticket predates this call.
    void notify_waiters() {
        std::vector<State::WaiterPtr> woken;
        {
            std::lock_guard lock(state_->mutex);
            ++state_->epoch;
            if (!state_->has_waiters_locked()) return;
            woken = state_->take_all_locked();
        }
        for (auto& w : woken) w->complete(Woken{});
    }

    // Returns once a wake-up came after `ticket` was taken (at once when one
    // already has). Cancellable: throws std::system_error(operation_aborted).
    // The wait keeps the shared state, so it may outlive this object.
    asio::awaitable<void> wait(Ticket ticket) const { return wait_on(state_, ticket); }

private:
    struct Woken {};
    struct State final : detail::WaitQueue<Woken> {
        Ticket epoch = 0;
    };

    static asio::awaitable<void> wait_on(std::shared_ptr<State> state, Ticket ticket) {
        State* s = state.get();
        auto ready = [s, ticket]() -> std::optional<Woken> {
            if (s->epoch != ticket) return Woken{};
            return std::nullopt;
        };
        co_await s->wait(ready);
    }

    std::shared_ptr<State> state_;
};

}  // namespace veltrani::async
