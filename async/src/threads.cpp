/*
 * Starts one thread per context, hands out contexts in turn, and tears all of it down again. A
 * work guard per context keeps an idle run() from returning until stop_and_join.
 */
#include "veltrani/async/threads.hpp"

#include <system_error>

namespace veltrani::async {

ThreadRuntime::ThreadRuntime(unsigned threads) {
    if (threads == 0) threads = 1;
    contexts_.reserve(threads);
    guards_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        // A hint of 1: a post made on the context's own thread stays in that
        // thread's queue and wakes nobody.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.emplace_back(contexts_.back()->get_executor());
    }
    threads_.reserve(threads);
    try {
        for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread would terminate the process.
        stop_and_join();
        throw;
    }
}

ThreadRuntime::~ThreadRuntime() { stop_and_join(); }

asio::any_io_executor ThreadRuntime::place() {
    if (contexts_.size() == 1) return contexts_.front()->get_executor();
    const std::size_t others = contexts_.size() - 1;
    // With 4 contexts `others` is 3, so successive calls give 1, 2, 3, 1; index 0 is skipped.
    const std::size_t i = 1 + next_.fetch_add(1, std::memory_order_relaxed) % others;
    return contexts_[i]->get_executor();
}

void ThreadRuntime::stop_and_join() {
    guards_.clear();
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

namespace {
std::atomic<ThreadRuntime*> registered{nullptr};
}

ThreadRuntime* process_runtime() { return registered.load(std::memory_order_acquire); }
void set_process_runtime(ThreadRuntime* runtime) { registered.store(runtime, std::memory_order_release); }

}  // namespace veltrani::async
