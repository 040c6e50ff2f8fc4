// The one waiting mechanism behind every primitive of this folder: a queue of
// suspended operations, each completed at most once, on its own executor,
// with per-operation cancellation.
//
// A primitive keeps its state in a class derived from WaitQueue<T> (made with
// std::make_shared) and guards that state with `mutex`. A waiter completes
// either with a value (handed over by a notifier) or with operation_aborted
// (its cancellation slot fired). A value handed to a waiter whose
// cancellation fired before the value reached it is given back to the
// primitive through `undelivered`, so nothing is lost to a cancelled waiter
// (a lock permit passes on, a message goes back to the front of its queue).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace veltrani::async::detail {

template <class T>
class WaitQueue;

// Shared between a waiter and its cancellation hook; set once the hook fired.
struct CancelFlag {
    std::atomic<bool> cancelled{false};
};

template <class T>
class Waiter {
public:
    virtual ~Waiter() = default;
    // Completes the waiting operation on its executor. `value` empty means
    // operation_aborted. Called at most once, never under the queue's mutex.
    virtual void complete(std::optional<T> value) = 0;
};

template <class T, class Handler>
class HandlerWaiter final : public Waiter<T> {
public:
    HandlerWaiter(Handler handler, asio::cancellation_slot slot, std::shared_ptr<CancelFlag> flag,
                  std::weak_ptr<WaitQueue<T>> owner)
        : handler_(std::move(handler)),
          // Keeps the waiter's context alive (io_context::run does not return)
          // while the operation is pending, as any Asio operation does.
          work_(asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler_)),
                             asio::execution::outstanding_work.tracked)),
          slot_(slot),
          flag_(std::move(flag)),
          owner_(std::move(owner)) {}

    void complete(std::optional<T> value) override {
        asio::any_io_executor ex = work_;
        work_ = asio::any_io_executor();
        asio::post(ex, [h = std::move(handler_), slot = slot_, flag = std::move(flag_), owner = std::move(owner_),
                        v = std::move(value)]() mutable {
            if (slot.is_connected()) slot.clear();
            if (v && flag->cancelled.load(std::memory_order_acquire)) {
                // Cancelled after the value was handed over: give it back.
                if (auto o = owner.lock()) o->undelivered(std::move(*v));
                v.reset();
            }
            if (v) {
                std::move(h)(std::error_code(), std::move(v));
            } else {
                std::move(h)(std::error_code(asio::error::operation_aborted), std::optional<T>());
            }
        });
    }

private:
    Handler handler_;
    asio::any_io_executor work_;
    asio::cancellation_slot slot_;
    std::shared_ptr<CancelFlag> flag_;
    std::weak_ptr<WaitQueue<T>> owner_;
};

template <class T>
class WaitQueue : public std::enable_shared_from_this<WaitQueue<T>> {
public:
    using WaiterPtr = std::unique_ptr<Waiter<T>>;

    virtual ~WaitQueue() = default;

    // Guards the derived primitive's state and the queue of waiters.
    mutable std::mutex mutex;

    // Suspends until `try_ready` (called once under the mutex when the wait
    // starts) gives a value, or until a notifier completes this waiter.
    // Throws std::system_error(operation_aborted) when cancelled.
    template <class TryReady>
    asio::awaitable<T> wait(TryReady try_ready) {
        std::shared_ptr<WaitQueue> self = this->shared_from_this();
        // Named, not a temporary: g++ 12 destroys the captures of a lambda
        // temporary twice when its full-expression holds a co_await.
        auto initiation = [self, &try_ready](auto handler) { self->initiate(std::move(handler), try_ready); };
        std::optional<T> got =
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, std::optional<T>)>(
                initiation, asio::use_awaitable);
        co_return std::move(*got);
    }

    // Under the mutex: the oldest waiter, or nullptr.
    WaiterPtr pop_front_locked() {
        if (waiters_.empty()) return nullptr;
        WaiterPtr w = std::move(waiters_.front().waiter);
        waiters_.pop_front();
        return w;
    }

    // Under the mutex: every waiter, oldest first.
    std::vector<WaiterPtr> take_all_locked() {
        std::vector<WaiterPtr> out;
        out.reserve(waiters_.size());
        for (auto& e : waiters_) out.push_back(std::move(e.waiter));
        waiters_.clear();
        return out;
    }

    bool has_waiters_locked() const { return !waiters_.empty(); }

    // A value that reached a waiter after its cancellation fired. Called on
    // the waiter's executor, without the mutex held. The default drops it.
    virtual void undelivered(T&&) {}

private:
    struct Entry {
        std::uint64_t id;
        WaiterPtr waiter;
        std::shared_ptr<CancelFlag> flag;
    };

    struct CancelHook {
        std::weak_ptr<WaitQueue> owner;
        std::uint64_t id;
        std::shared_ptr<CancelFlag> flag;
        void operator()(asio::cancellation_type_t) {
            flag->cancelled.store(true, std::memory_order_release);
            auto o = owner.lock();
            if (!o) return;
            WaiterPtr w;
            {
                std::lock_guard lock(o->mutex);
                for (auto it = o->waiters_.begin(); it != o->waiters_.end(); ++it) {
                    if (it->id == id) {
                        w = std::move(it->waiter);
                        o->waiters_.erase(it);
                        break;
                    }
                }
            }
            if (w) w->complete(std::nullopt);
        }
    };

    template <class Handler, class TryReady>
    void initiate(Handler handler, TryReady& try_ready) {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        auto flag = std::make_shared<CancelFlag>();
        std::unique_lock lock(mutex);
        std::optional<T> ready = try_ready();
        auto w = std::make_unique<HandlerWaiter<T, Handler>>(std::move(handler), slot, flag, this->weak_from_this());
        if (ready) {
            lock.unlock();
            w->complete(std::move(ready));
            return;
        }
        std::uint64_t id = ++next_id_;
        if (slot.is_connected()) slot.template emplace<CancelHook>(CancelHook{this->weak_from_this(), id, flag});
        waiters_.push_back(Entry{id, std::move(w), std::move(flag)});
    }

    std::list<Entry> waiters_;
    std::uint64_t next_id_ = 0;
};

}  // namespace veltrani::async::detail
