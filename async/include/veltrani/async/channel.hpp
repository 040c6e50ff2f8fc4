// An unbounded multi-producer, single-consumer channel. Sending never waits;
// when the receiving end is gone the message is handed back to the sender.
// Receiving waits for the oldest message, or gives none once every sender is
// gone and the queue is empty. Safe to use from several threads; the receiver
// may live on another io_context than the senders.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "veltrani/async/detail/wait_queue.hpp"
#include "veltrani/result.hpp"

namespace veltrani::async {

// A send that found the other end gone; the value comes back untouched.
template <class T>
struct SendError {
    T value;
};

namespace detail {

template <class T>
class ChannelState final : public WaitQueue<std::optional<T>> {
public:
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_open = true;   // sends accepted
    bool receiver_alive = true;  // queued messages still wanted

    void undelivered(std::optional<T>&& v) override {
        if (!v) return;
        typename WaitQueue<std::optional<T>>::WaiterPtr next;
        {
            std::lock_guard lock(this->mutex);
            if (!receiver_alive) return;  // dropped with the receiver
            next = this->pop_front_locked();
            if (!next) {
                queue.push_front(std::move(*v));
                return;
            }
        }
        next->complete(std::optional<std::optional<T>>(std::move(v)));
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues the message; never waits. Fails, handing the message back, when
    // the receiver was dropped or closed.
    Result<void, SendError<T>> send(T message) {
        typename detail::WaitQueue<std::optional<T>>::WaiterPtr w;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_open) return err(SendError<T>{std::move(message)});
            w = state_->pop_front_locked();
            if (!w) {
                state_->queue.push_back(std::move(message));
                return {};
            }
        }
        w->complete(std::optional<std::optional<T>>(std::optional<T>(std::move(message))));
        return {};
    }

private:
    friend class Receiver<T>;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::vector<typename detail::WaitQueue<std::optional<T>>::WaiterPtr> woken;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) woken = state_->take_all_locked();
        }
        // Waiters exist only while the queue is empty: they receive "closed".
        for (auto& w : woken) w->complete(std::optional<std::optional<T>>(std::optional<T>()));
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;

    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_open = false;
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        // `dropped` goes out of scope here, outside the lock: dropping queued
        // messages may release reply slots whose waiters then wake.
    }

    // The oldest message; none when every sender is gone and nothing is
    // queued (messages queued before the last sender went come first).
    // Cancellable: a cancelled receive takes no message.
    asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        auto ready = [state]() -> std::optional<std::optional<T>> {
            if (!state->queue.empty()) {
                std::optional<T> v(std::move(state->queue.front()));
                state->queue.pop_front();
                return v;
            }
            if (state->senders == 0 || !state->receiver_open) return std::optional<T>();
            return std::nullopt;  // wait
        };
        co_return co_await state->wait(ready);
    }

    // The oldest message if one is queued; never waits.
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return v;
    }

    // Refuses further sends; messages already queued can still be received.
    void close() {
        std::vector<typename detail::WaitQueue<std::optional<T>>::WaiterPtr> woken;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_open = false;
            woken = state_->take_all_locked();
        }
        for (auto& w : woken) w->complete(std::optional<std::optional<T>>(std::optional<T>()));
    }

    // Messages queued now.
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

private:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ChannelState<T>> state_;

    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
};

// A new channel: one sending end (copy it for more producers) and the
// receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace veltrani::async
