// The agent's multi-threaded runtime: one single-threaded io_context per
// thread. A task runs on the thread of the context it was spawned on, from
// its start to its end: its socket completions, timers and posts come back
// to that thread, so a chain of device steps never wakes another thread to
// go on (on one context shared by several threads every completion handed
// the task to whichever thread was idle). Work is spread by placing tasks:
// the command and the run loop on the home context, each device's
// long-lived tasks on a context of their own choosing (`place`).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace veltrani::async {

// Where a new long-lived task goes.
using Placement = std::function<asio::any_io_executor()>;

class ThreadRuntime {
public:
    // `threads` contexts (at least 1), each run by a thread of its own from
    // here on. Throws std::system_error when a thread cannot be started
    // (the threads already started are stopped and joined first).
    explicit ThreadRuntime(unsigned threads);
    ThreadRuntime(const ThreadRuntime&) = delete;
    ThreadRuntime& operator=(const ThreadRuntime&) = delete;
    // Stops and joins.
    ~ThreadRuntime();

    std::size_t size() const { return contexts_.size(); }
    // Context 0: the command's and the run loop's.
    asio::io_context& home() { return *contexts_.front(); }
    asio::io_context& context(std::size_t i) { return *contexts_.at(i); }
    // The next of the contexts other than home, in turn (home itself when
    // it is the only one).
    asio::any_io_executor place();
    Placement placement() {
        return [this] { return place(); };
    }

    // Stops every context (what is still queued there is not run) and joins
    // the threads; a second call does nothing.
    void stop_and_join();

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

// The process's runtime, for code that places tasks without being handed a
// placement; nullptr before the entry registers one (and in tests).
ThreadRuntime* process_runtime();
void set_process_runtime(ThreadRuntime* runtime);

}  // namespace veltrani::async
