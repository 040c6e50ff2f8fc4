#include "duplex_stream.hpp"

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

namespace dvt_test {

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_duplex() {
    auto pair = handlet::testing::make_memory_stream_pair();
    return {std::move(pair.client), std::move(pair.peer)};
}

bool run_bounded(asio::io_context& ctx, asio::awaitable<void> body, std::chrono::milliseconds limit) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) {
        done = true;
        failure = e;
    });
    ctx.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (ctx.run_one_for(std::chrono::milliseconds(50)) == 0 && ctx.stopped()) ctx.restart();
    }
    // Let aborted tasks unwind.
    ctx.poll();
    if (failure) std::rethrow_exception(failure);
    return done;
}

asio::awaitable<std::optional<Chunk>> read_bytes(handlet::DeviceStream& s, std::size_t n) {
    Chunk out(n);
    std::size_t got = 0;
    while (got < n) {
        auto r = co_await s.read(handlet::MutableByteSpan(out.data() + got, n - got));
        if (!r || *r == 0) co_return std::nullopt;
        got += *r;
    }
    co_return out;
}

asio::awaitable<bool> write_bytes(handlet::DeviceStream& s, handlet::ByteSpan bytes) {
    auto r = co_await s.write(bytes);
    co_return r && *r == bytes.size();
}

}  // namespace dvt_test
