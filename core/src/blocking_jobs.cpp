/*
 * Runs blocking jobs in turn for each key and turns a job that dies into an Io error. A job takes
 * its key's lock first, then carries the guard with it into run_blocking, so the turn ends with
 * the job and not with the waiter. The second entry point drives a coroutine to its end from
 * ordinary blocking code.
 */
#include "blocking_jobs.hpp"

#include <asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "veltrani/async/blocking.hpp"
#include "veltrani/async/lock.hpp"
#include "veltrani/async/runtime.hpp"

namespace veltrani::core::detail {

namespace {

std::shared_ptr<async::AsyncLock> job_lock(const std::string& key) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<async::AsyncLock>> locks;
    std::lock_guard guard(mutex);
    auto& slot = locks[key];
    if (!slot) slot = std::make_shared<async::AsyncLock>();
    return slot;
}

std::atomic<std::uint64_t> next_job_id{1};

std::string join_failure_text(std::uint64_t id, const async::JoinError& e) {
    if (e.is_cancelled()) return "task " + std::to_string(id) + " was cancelled";
    if (e.message.empty()) return "task " + std::to_string(id) + " panicked";
    return "task " + std::to_string(id) + " panicked with message " + e.message;
}

}  // namespace

asio::awaitable<CtlResult<void>> run_device_job(std::string key, std::function<CtlResult<void>()> job) {
    auto lock = job_lock(key);
    auto held = std::make_shared<async::LockGuard>(co_await lock->lock());
    const std::uint64_t id = next_job_id.fetch_add(1);
    // The job keeps the key's turn until it ends, even after we stop waiting.
    auto body = [job = std::move(job), held]() mutable {
        // Local to the call, so the guard goes when the job returns or throws, not when the
        // closure is destroyed.
        auto release = std::move(held);
        return job();
    };
    // Without this the waiting coroutine would keep a second share, and the key would stay taken
    // until it resumed and finished.
    held.reset();
    auto outcome = co_await async::run_blocking(std::move(body));
    if (!outcome) co_return err(ControllerError::io(join_failure_text(id, outcome.error())));
    co_return std::move(*outcome);
}

CtlResult<void> run_on_private_context(const std::function<asio::awaitable<CtlResult<void>>()>& work) {
    std::unique_ptr<asio::io_context> ctx;
    try {
        ctx = std::make_unique<asio::io_context>(1);
    } catch (const std::exception& e) {
        return err(ControllerError::io(e.what()));
    }
    return async::block_on(*ctx, work());
}

}  // namespace veltrani::core::detail
