// A notification that wakes every task waiting at that moment and keeps
// nothing for later ones. A waiter takes a ticket first (announcing its
// wait), then checks what it waits for, then waits with the ticket: a
// notification between the ticket and the wait is not missed.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace handlet {

class Notification {
public:
    using Ticket = std::uint64_t;

    Notification() : state_(std::make_shared<State>()) {}
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    Ticket ticket() const;
    // Wakes every waiter whose ticket predates this call.
    void notify_waiters();
    // Returns once a notification came after `ticket` was taken.
    // Cancellable (throws operation_aborted).
    asio::awaitable<void> wait(Ticket ticket);

private:
    struct State {
        std::mutex mutex;
        Ticket epoch = 0;
        // Each waiter parks on a timer that never expires; a notification
        // cancels it on the waiter's own executor.
        std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    };
    std::shared_ptr<State> state_;
};

}  // namespace handlet
