// A single-value watch channel: the sender replaces the value and bumps a
// version; each receiver remembers the last version it has seen and can wait
// for a newer one. Safe across threads and io_contexts.
#pragma once

#include <cstddef>
#include <cstdint>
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
class WatchState final : public WaitQueue<std::optional<std::uint64_t>> {
public:
    explicit WatchState(T v) : value(std::move(v)) {}
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 1;
    bool sender_alive = true;

    std::vector<WaiterPtr> wake_all_locked() { return take_all_locked(); }
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    // Dropping the sender closes the channel.
    ~WatchSender() {
        if (!state_) return;
        std::vector<typename detail::WatchState<T>::WaiterPtr> woken;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            woken = state_->wake_all_locked();
        }
        for (auto& w : woken) w->complete(std::optional<std::optional<std::uint64_t>>(std::optional<std::uint64_t>()));
    }

    // Replaces the value and bumps the version. Fails, handing the value
    // back, when every receiver is gone.
    Result<void, SendError<T>> send(T value) {
        std::vector<typename detail::WatchState<T>::WaiterPtr> woken;
        std::uint64_t version = 0;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receivers == 0) return err(SendError<T>{std::move(value)});
            state_->value = std::move(value);
            version = ++state_->version;
            woken = state_->wake_all_locked();
        }
        for (auto& w : woken) w->complete(std::optional<std::optional<std::uint64_t>>(version));
        return {};
    }

    // A copy of the latest value.
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    std::uint64_t version() const {
        std::lock_guard lock(state_->mutex);
        return state_->version;
    }
    // Another receiver, which has seen the current version.
    WatchReceiver<T> subscribe() const;
    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::WatchState<T>> state_;

    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
};

template <class T>
class WatchReceiver {
public:
    // A copy has seen what the original has seen.
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    WatchReceiver(WatchReceiver&& other) noexcept = default;
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    // A copy of the latest value; changes nothing.
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // A copy of the latest value, whose version is now seen.
    T get_and_mark_seen() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    std::uint64_t version() const {
        std::lock_guard lock(state_->mutex);
        return state_->version;
    }
    std::uint64_t seen_version() const { return seen_; }
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->sender_alive;
    }

    // Waits for a version this receiver has not seen and marks it seen
    // (true); false when the sender is gone and the current version was
    // already seen. Cancellable; a cancelled wait marks nothing.
    asio::awaitable<bool> changed() {
        auto state = state_;
        const std::uint64_t seen = seen_;
        auto ready = [state, seen]() -> std::optional<std::optional<std::uint64_t>> {
            if (state->version != seen) return std::optional<std::uint64_t>(state->version);
            if (!state->sender_alive) return std::optional<std::uint64_t>();
            return std::nullopt;
        };
        std::optional<std::uint64_t> v = co_await state->wait(ready);
        if (!v) co_return false;
        // Later sends may have come meanwhile: mark the newest as seen.
        std::lock_guard lock(state->mutex);
        seen_ = state->version;
        co_return true;
    }

private:
    template <class U>
    friend class WatchSender;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;

    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return WatchReceiver<T>(state_, state_->version);
}

// A new channel holding `initial` at version 0, which the receiver has seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace veltrani::async
