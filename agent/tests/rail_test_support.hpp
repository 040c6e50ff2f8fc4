// Helpers shared by the rail tests.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>

#include "veltrani/testing/run.hpp"

namespace rail_test {

// Runs `work` to its end while the context's other tasks (a session's hold
// task) keep running beside it; they are left for the context to drop.
template <class T>
T run_beside(asio::io_context& ctx, asio::awaitable<T> work) {
    veltrani::testing::Watchdog watchdog;
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e, T value) {
        if (e)
            failure = e;
        else
            out.emplace(std::move(value));
    });
    ctx.restart();
    while (!out && !failure) ctx.run_one();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace rail_test
