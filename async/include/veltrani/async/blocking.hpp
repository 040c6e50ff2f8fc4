// The blocking-job runner: work that blocks (big file reads, a job with its
// own private io_context) runs on a thread pool of its own, never on an
// io_context thread, and is awaited. Cancelling the await (a time limit)
// does not stop a job that has started: it runs to its end and its result
// is dropped.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "veltrani/async/task.hpp"
#include "veltrani/result.hpp"

namespace veltrani::async {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Waits for the jobs already handed over; refuses none of them.
    ~BlockingPool();

    // Runs `job` on the pool and gives its value; an exception escaping the
    // job gives JoinError "panicked". Cancellable (the job keeps running).
    template <class F>
    asio::awaitable<Result<std::invoke_result_t<F&>, JoinError>> run(F job) {
        using R = std::invoke_result_t<F&>;
        auto state = std::make_shared<detail::JoinState<R>>();
        asio::post(pool_, [state, job = std::move(job)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    job();
                    state->task_finished(0, Result<void, JoinError>{});
                } else {
                    state->task_finished(0, Result<R, JoinError>(job()));
                }
            } catch (...) {
                state->task_finished(0, err(JoinError::panicked(detail::exception_text(std::current_exception()))));
            }
        });
        co_return co_await state->wait_outcome();
    }

    // Stops taking jobs and waits for the running ones.
    void join();

private:
    asio::thread_pool pool_;
};

// The process's shared blocking pool (made on first use).
BlockingPool& default_blocking_pool();

// Runs `job` on the process's shared blocking pool.
template <class F>
asio::awaitable<Result<std::invoke_result_t<F&>, JoinError>> run_blocking(F job) {
    return default_blocking_pool().run(std::move(job));
}

}  // namespace veltrani::async
