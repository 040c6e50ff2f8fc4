// A one-shot reply slot: one value from one sender to one waiter. A send
// whose waiter is gone hands the value back; a waiter whose sender was
// dropped without a value learns so. Safe across threads and io_contexts.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "veltrani/async/channel.hpp"
#include "veltrani/async/detail/wait_queue.hpp"
#include "veltrani/result.hpp"

namespace veltrani::async {

namespace detail {

template <class T>
class OneshotState final : public WaitQueue<std::optional<T>> {
public:
    std::optional<T> value;
    bool sender_done = false;  // sent, or dropped without a value
    bool receiver_alive = true;

    void undelivered(std::optional<T>&& v) override {
        if (!v) return;
        std::lock_guard lock(this->mutex);
        if (receiver_alive) value = std::move(v);
    }
};

}  // namespace detail

template <class T>
class ReplyReceiver;

template <class T>
class ReplySender {
public:
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ReplySender(const ReplySender&) = delete;
    ~ReplySender() { finish(std::nullopt); }

    // Stores the value and wakes the waiter. Fails, handing the value back,
    // when the receiver is gone or a value was already sent.
    Result<void, SendError<T>> send(T value) {
        if (!state_) return err(SendError<T>{std::move(value)});
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive || state_->sender_done) return err(SendError<T>{std::move(value)});
        }
        finish(std::optional<T>(std::move(value)));
        return {};
    }

    // True once the receiver is gone.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    explicit ReplySender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    void finish(std::optional<T> value) {
        if (!state_) return;
        // Released only after the lock: ours may be the last reference to
        // the state and its mutex.
        auto state = std::move(state_);
        typename detail::WaitQueue<std::optional<T>>::WaiterPtr w;
        {
            std::lock_guard lock(state->mutex);
            if (state->sender_done) return;
            state->sender_done = true;
            w = state->pop_front_locked();
            if (!w) {
                if (value && state->receiver_alive) state->value = std::move(value);
                return;
            }
        }
        w->complete(std::optional<std::optional<T>>(std::move(value)));
    }

    std::shared_ptr<detail::OneshotState<T>> state_;

    template <class U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_oneshot();
};

template <class T>
class ReplyReceiver {
public:
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ReplyReceiver(const ReplyReceiver&) = delete;
    ~ReplyReceiver() {
        if (!state_) return;
        std::optional<T> dropped;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->value);
    }

    // The value; none when the sender was dropped without sending.
    // Cancellable: a cancelled wait leaves the value in the slot.
    asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        auto ready = [state]() -> std::optional<std::optional<T>> {
            if (state->value) {
                std::optional<T> v(std::move(state->value));
                state->value.reset();
                return v;
            }
            if (state->sender_done) return std::optional<T>();
            return std::nullopt;
        };
        co_return co_await state->wait(ready);
    }

    // The value if it has arrived; never waits.
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        std::optional<T> v(std::move(state_->value));
        state_->value.reset();
        return v;
    }

    // True once the sender has sent or was dropped.
    bool is_terminated() const {
        std::lock_guard lock(state_->mutex);
        return state_->sender_done;
    }

private:
    explicit ReplyReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::OneshotState<T>> state_;

    template <class U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_oneshot();
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace veltrani::async
