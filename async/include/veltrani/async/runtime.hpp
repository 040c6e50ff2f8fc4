// Running asynchronous work to its end from a plain thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "veltrani/async/time_limit.hpp"

namespace veltrani::async {

// Runs `work` on `ctx` on this thread until the context has nothing left to
// do (the work and every task it spawned there have ended) and gives the
// work's value. An exception that ended the work is rethrown here.
template <class T>
T block_on(asio::io_context& ctx, asio::awaitable<T> work) {
    std::optional<detail::Stored<T>> out;
    std::exception_ptr failure;
    asio::co_spawn(ctx, detail::store_result(std::move(work), out), [&failure](std::exception_ptr e) { failure = e; });
    ctx.restart();
    ctx.run();
    if (failure) std::rethrow_exception(failure);
    // The context was stopped from elsewhere before the work ended.
    if (!out) throw std::runtime_error("block_on: the io_context stopped before the work ended");
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// The same on a private single-threaded io_context made for the call.
template <class T>
T block_on(asio::awaitable<T> work) {
    asio::io_context ctx(1);
    return block_on(ctx, std::move(work));
}

}  // namespace veltrani::async
