/*
 * Ends tasks from outside and describes how they ended. An abort request and the end of a task can
 * race on different threads, so a mutex guards the executor and `finished` is checked both before
 * and after the hop to the task's executor.
 */
#include "veltrani/async/task.hpp"

#include <asio/post.hpp>

namespace veltrani::async {

std::string JoinError::to_string() const {
    if (kind == Kind::Cancelled) return "task was cancelled";
    return "task panicked: " + message;
}

namespace detail {

void TaskControl::request_abort() {
    asio::any_io_executor ex;
    {
        std::lock_guard lock(mutex);
        if (finished.load(std::memory_order_acquire)) return;
        abort_requested.store(true, std::memory_order_release);
        ex = executor;
    }
    // The signal belongs to the task's strand: emit it there.
    asio::post(ex, [self = shared_from_this()] {
        if (!self->finished.load(std::memory_order_acquire)) self->signal.emit(asio::cancellation_type::terminal);
    });
}

void TaskControl::mark_finished() {
    // Declared before the lock, so it is destroyed after the unlock: the executor's release never
    // runs under the mutex.
    asio::any_io_executor released;
    std::lock_guard lock(mutex);
    finished.store(true, std::memory_order_release);
    released.swap(executor);
}

std::string exception_text(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
    return "unknown exception";
}

}  // namespace detail

}  // namespace veltrani::async
