// Spawned tasks with abort and join, and task sets.
//
// A spawned task runs on a strand of the given executor, so it never runs on
// two threads at once and its abort is delivered on its own strand. Aborting
// cancels the task at its current (or next) suspension point with terminal
// cancellation; an aborted task ends with JoinError "cancelled" and whatever
// it would have yielded is dropped. An exception that escapes a task (an
// internal invariant that failed) ends only that task, which yields JoinError
// "panicked" with the exception's text. A task whose io_context is torn down
// before it ends yields "cancelled" too, so no joiner waits forever.
//
// Dropping a JoinHandle detaches the task; dropping a TaskSet aborts its
// tasks.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "veltrani/async/detail/wait_queue.hpp"
#include "veltrani/result.hpp"

namespace veltrani::async {

// Why a task gave no value.
struct JoinError {
    enum class Kind { Cancelled, Panicked };
    Kind kind = Kind::Cancelled;
    std::string message;  // the escaped exception's text, for Panicked

    static JoinError cancelled() { return JoinError{Kind::Cancelled, {}}; }
    static JoinError panicked(std::string what) { return JoinError{Kind::Panicked, std::move(what)}; }
    bool is_cancelled() const { return kind == Kind::Cancelled; }
    bool is_panic() const { return kind == Kind::Panicked; }
    // "task was cancelled" or "task panicked: <text>".
    std::string to_string() const;
    bool operator==(const JoinError&) const = default;
};

namespace detail {

// Shared by a running task and the handles that can abort it.
struct TaskControl : std::enable_shared_from_this<TaskControl> {
    std::mutex mutex;                   // guards `executor`
    asio::any_io_executor executor;     // the task's strand, until it ends
    asio::cancellation_signal signal;   // emitted only on the strand
    std::atomic<bool> abort_requested{false};
    std::atomic<bool> finished{false};
    void request_abort();
    // Marks the end and lets go of the strand: a handle may outlive the
    // io_context, and a strand must not.
    void mark_finished();
};

// Where a task's outcome goes.
template <class T>
class TaskSink {
public:
    virtual ~TaskSink() = default;
    virtual void task_finished(std::uint64_t id, Result<T, JoinError> outcome) = 0;
};

template <class T>
using TaskOutcome = Result<T, JoinError>;

// Hands the outcome to the sink exactly once: when the task's completion runs,
// or when the completion is destroyed unrun (its io_context went away).
template <class T>
class CompletionGuard {
public:
    CompletionGuard(std::shared_ptr<TaskSink<T>> sink, std::shared_ptr<TaskControl> control, std::uint64_t id,
                    std::shared_ptr<std::optional<TaskOutcome<T>>> out)
        : sink_(std::move(sink)), control_(std::move(control)), id_(id), out_(std::move(out)) {}
    CompletionGuard(CompletionGuard&&) noexcept = default;
    CompletionGuard(const CompletionGuard&) = delete;
    ~CompletionGuard() { deliver(); }

    void deliver() {
        auto sink = std::move(sink_);
        if (!sink) return;
        control_->mark_finished();
        // An aborted task yields "cancelled" whatever it produced; so does one
        // whose completion was destroyed before the body ended.
        std::optional<TaskOutcome<T>> outcome;
        if (out_ && out_->has_value() && !control_->abort_requested.load(std::memory_order_acquire))
            outcome.emplace(std::move(**out_));
        else
            outcome.emplace(err(JoinError::cancelled()));
        sink->task_finished(id_, std::move(*outcome));
    }

private:
    std::shared_ptr<TaskSink<T>> sink_;
    std::shared_ptr<TaskControl> control_;
    std::uint64_t id_;
    std::shared_ptr<std::optional<TaskOutcome<T>>> out_;
};

std::string exception_text(std::exception_ptr e);

template <class T>
asio::awaitable<void> task_body(std::shared_ptr<TaskControl> control, asio::awaitable<T> work,
                                std::shared_ptr<std::optional<TaskOutcome<T>>> out) {
    try {
        if (control->abort_requested.load(std::memory_order_acquire)) co_return;
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            out->emplace();
        } else {
            out->emplace(co_await std::move(work));
        }
    } catch (const std::system_error& e) {
        // Cancellation unwinding an aborted task is its ordinary end.
        if (!(control->abort_requested.load(std::memory_order_acquire) &&
              e.code() == std::error_code(asio::error::operation_aborted)))
            out->emplace(err(JoinError::panicked(e.what())));
    } catch (...) {
        out->emplace(err(JoinError::panicked(exception_text(std::current_exception()))));
    }
}

template <class T>
std::shared_ptr<TaskControl> start_task(const asio::any_io_executor& ex, asio::awaitable<T> work,
                                        std::shared_ptr<TaskSink<T>> sink, std::uint64_t id) {
    auto control = std::make_shared<TaskControl>();
    asio::any_io_executor strand = asio::make_strand(ex);
    control->executor = strand;
    auto out = std::make_shared<std::optional<TaskOutcome<T>>>();
    asio::co_spawn(strand, task_body<T>(control, std::move(work), out),
                   asio::bind_cancellation_slot(
                       control->signal.slot(),
                       [guard = CompletionGuard<T>(std::move(sink), control, id, out)](std::exception_ptr) mutable {
                           guard.deliver();
                       }));
    return control;
}

template <class T>
class JoinState final : public WaitQueue<TaskOutcome<T>>, public TaskSink<T> {
public:
    std::optional<TaskOutcome<T>> outcome;

    void task_finished(std::uint64_t, TaskOutcome<T> r) override {
        typename WaitQueue<TaskOutcome<T>>::WaiterPtr w;
        {
            std::lock_guard lock(this->mutex);
            w = this->pop_front_locked();
            if (!w) {
                outcome.emplace(std::move(r));
                return;
            }
        }
        w->complete(std::optional<TaskOutcome<T>>(std::move(r)));
    }
    void undelivered(TaskOutcome<T>&& r) override {
        std::lock_guard lock(this->mutex);
        outcome.emplace(std::move(r));
    }
    asio::awaitable<TaskOutcome<T>> wait_outcome() {
        auto self = std::static_pointer_cast<JoinState>(this->shared_from_this());
        auto ready = [self]() -> std::optional<TaskOutcome<T>> {
            if (!self->outcome) return std::nullopt;
            std::optional<TaskOutcome<T>> r(std::move(self->outcome));
            self->outcome.reset();
            return r;
        };
        co_return co_await self->wait(ready);
    }
};

}  // namespace detail

// Aborts one task; copyable, usable from any thread.
class AbortHandle {
public:
    AbortHandle() = default;
    explicit AbortHandle(std::shared_ptr<detail::TaskControl> c) : control_(std::move(c)) {}
    // Cancels the task; no effect once it has ended.
    void abort() const {
        if (control_) control_->request_abort();
    }
    bool is_finished() const { return !control_ || control_->finished.load(std::memory_order_acquire); }

private:
    std::shared_ptr<detail::TaskControl> control_;
};

template <class T>
class JoinHandle {
public:
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    JoinHandle(const JoinHandle&) = delete;

    void abort() const { AbortHandle(control_).abort(); }
    bool is_finished() const { return AbortHandle(control_).is_finished(); }
    AbortHandle abort_handle() const { return AbortHandle(control_); }

    // Waits for the task's end and gives its value or why there is none.
    // Call once. Cancelling the join leaves the task running.
    asio::awaitable<Result<T, JoinError>> join() {
        auto state = state_;
        co_return co_await state->wait_outcome();
    }

private:
    JoinHandle(std::shared_ptr<detail::JoinState<T>> s, std::shared_ptr<detail::TaskControl> c)
        : state_(std::move(s)), control_(std::move(c)) {}
    std::shared_ptr<detail::JoinState<T>> state_;
    std::shared_ptr<detail::TaskControl> control_;

    template <class U>
    friend JoinHandle<U> spawn(const asio::any_io_executor& ex, asio::awaitable<U> work);
};

// Starts `work` as a task of its own on a strand of `ex`.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> work) {
    auto state = std::make_shared<detail::JoinState<T>>();
    auto control = detail::start_task<T>(ex, std::move(work), state, 0);
    return JoinHandle<T>(std::move(state), std::move(control));
}

template <class T>
JoinHandle<T> spawn(asio::io_context& ctx, asio::awaitable<T> work) {
    return spawn<T>(ctx.get_executor(), std::move(work));
}

namespace detail {

template <class T>
class TaskSetState final : public WaitQueue<std::optional<TaskOutcome<T>>>, public TaskSink<T> {
public:
    std::map<std::uint64_t, std::shared_ptr<TaskControl>> running;
    std::deque<TaskOutcome<T>> finished;
    std::uint64_t next_id = 0;

    void task_finished(std::uint64_t id, TaskOutcome<T> r) override {
        typename WaitQueue<std::optional<TaskOutcome<T>>>::WaiterPtr w;
        {
            std::lock_guard lock(this->mutex);
            running.erase(id);
            w = this->pop_front_locked();
            if (!w) {
                finished.push_back(std::move(r));
                return;
            }
        }
        w->complete(std::optional<std::optional<TaskOutcome<T>>>(std::optional<TaskOutcome<T>>(std::move(r))));
    }
    void undelivered(std::optional<TaskOutcome<T>>&& r) override {
        if (!r) return;
        std::lock_guard lock(this->mutex);
        finished.push_front(std::move(*r));
    }
};

}  // namespace detail

// A set of tasks yielding T: spawn into it, take finished ones, abort all.
template <class T>
class TaskSet {
public:
    TaskSet() : state_(std::make_shared<detail::TaskSetState<T>>()) {}
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() { abort_all(); }

    AbortHandle spawn(const asio::any_io_executor& ex, asio::awaitable<T> work) {
        std::uint64_t id;
        {
            std::lock_guard lock(state_->mutex);
            id = ++state_->next_id;
        }
        // Registered before it can finish: the completion is posted, never inline.
        auto control = detail::start_task<T>(ex, std::move(work), state_, id);
        {
            std::lock_guard lock(state_->mutex);
            if (!control->finished.load(std::memory_order_acquire)) state_->running.emplace(id, control);
        }
        return AbortHandle(control);
    }

    // Tasks running plus finished ones not yet taken.
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->running.size() + state_->finished.size();
    }
    bool empty() const { return size() == 0; }

    // Aborts every running task; their outcomes (cancelled) can still be taken.
    void abort_all() {
        std::vector<std::shared_ptr<detail::TaskControl>> all;
        {
            std::lock_guard lock(state_->mutex);
            for (auto& [id, c] : state_->running) all.push_back(c);
        }
        for (auto& c : all) c->request_abort();
    }

    // A finished task's outcome, oldest first; never waits.
    std::optional<Result<T, JoinError>> try_next() {
        std::lock_guard lock(state_->mutex);
        if (state_->finished.empty()) return std::nullopt;
        std::optional<Result<T, JoinError>> r(std::move(state_->finished.front()));
        state_->finished.pop_front();
        return r;
    }

    // Waits for the next task to end; none when the set is empty. Cancellable
    // (bound it with with_time_limit): an outcome is never lost to a
    // cancelled wait.
    asio::awaitable<std::optional<Result<T, JoinError>>> next() {
        auto state = state_;
        auto ready = [state]() -> std::optional<std::optional<Result<T, JoinError>>> {
            if (!state->finished.empty()) {
                std::optional<Result<T, JoinError>> r(std::move(state->finished.front()));
                state->finished.pop_front();
                return r;
            }
            if (state->running.empty()) return std::optional<Result<T, JoinError>>();
            return std::nullopt;
        };
        co_return co_await state->wait(ready);
    }

private:
    std::shared_ptr<detail::TaskSetState<T>> state_;
};

}  // namespace veltrani::async
