// A fair (FIFO) single-permit async lock, and a mutex guarding a value with
// it. Waiters are served in arrival order; a cancelled waiter leaves the
// queue, and a permit handed to a waiter that is being cancelled passes on
// to the next one. Never hold a std::mutex across an await: use this.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "veltrani/async/detail/wait_queue.hpp"

namespace veltrani::async {

class LockGuard;

namespace detail {

class LockState final : public WaitQueue<LockGuard> {
public:
    bool locked = false;
    void release();
};

}  // namespace detail

// Holds the permit; releasing (destruction or unlock) hands it to the oldest
// waiter, or frees the lock.
class LockGuard {
public:
    LockGuard(LockGuard&& other) noexcept : state_(std::move(other.state_)) {}
    LockGuard& operator=(LockGuard&& other) noexcept {
        if (this != &other) {
            unlock();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    LockGuard(const LockGuard&) = delete;
    ~LockGuard() { unlock(); }

    void unlock() {
        if (auto s = std::move(state_)) s->release();
    }
    bool owns_lock() const { return state_ != nullptr; }

private:
    friend class AsyncLock;
    friend class detail::LockState;
    explicit LockGuard(std::shared_ptr<detail::LockState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::LockState> state_;
};

inline void detail::LockState::release() {
    WaiterPtr next;
    {
        std::lock_guard lock(mutex);
        next = pop_front_locked();
        if (!next) locked = false;
    }
    // The permit travels inside the guard: should the waiter never take it,
    // the guard's destruction releases it again.
    if (next) next->complete(LockGuard(std::static_pointer_cast<LockState>(shared_from_this())));
}

class AsyncLock {
public:
    AsyncLock() : state_(std::make_shared<detail::LockState>()) {}
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    // Waits for the permit, behind every earlier waiter. Cancellable.
    asio::awaitable<LockGuard> lock() {
        auto state = state_;
        auto ready = [state]() -> std::optional<LockGuard> {
            if (state->locked || state->has_waiters_locked()) return std::nullopt;
            state->locked = true;
            return LockGuard(state);
        };
        co_return co_await state->wait(ready);
    }

    // The permit if it is free and nobody waits; never waits.
    std::optional<LockGuard> try_lock() {
        std::lock_guard lock(state_->mutex);
        if (state_->locked || state_->has_waiters_locked()) return std::nullopt;
        state_->locked = true;
        return LockGuard(state_);
    }

    bool is_locked() const {
        std::lock_guard lock(state_->mutex);
        return state_->locked;
    }

private:
    std::shared_ptr<detail::LockState> state_;
};

// A value reachable only while holding the lock.
template <class T>
class AsyncMutex {
public:
    class Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void unlock() { lock_.unlock(); }

    private:
        friend class AsyncMutex;
        Guard(LockGuard lock, T* value) : lock_(std::move(lock)), value_(value) {}
        LockGuard lock_;
        T* value_;
    };

    AsyncMutex() = default;
    explicit AsyncMutex(T value) : value_(std::move(value)) {}

    asio::awaitable<Guard> lock() { co_return Guard(co_await lock_.lock(), &value_); }
    std::optional<Guard> try_lock() {
        if (auto g = lock_.try_lock()) return Guard(std::move(*g), &value_);
        return std::nullopt;
    }

private:
    AsyncLock lock_;
    T value_{};
};

}  // namespace veltrani::async
