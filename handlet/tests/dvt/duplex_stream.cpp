#include "duplex_stream.hpp"

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

namespace dvt_test {

MemoryStream::~MemoryStream() {
    close_write();
    {
        std::lock_guard lock(in_->mutex);
        in_->reader_gone = true;
    }
    in_->changed.notify_waiters();
}

void MemoryStream::close_write() {
    {
        std::lock_guard lock(out_->mutex);
        out_->writer_closed = true;
    }
    out_->changed.notify_waiters();
}

asio::awaitable<handlet::IoResult<std::size_t>> MemoryStream::read(handlet::MutableByteSpan buffer) {
    std::shared_ptr<Pipe> in = in_;
    for (;;) {
        auto ticket = in->changed.ticket();
        {
            std::lock_guard lock(in->mutex);
            if (!in->bytes.empty()) {
                std::size_t n = std::min(buffer.size(), in->bytes.size());
                std::copy_n(in->bytes.begin(), n, buffer.begin());
                in->bytes.erase(in->bytes.begin(), in->bytes.begin() + static_cast<std::ptrdiff_t>(n));
                co_return n;
            }
            if (in->writer_closed) co_return std::size_t{0};
        }
        co_await in->changed.wait(ticket);
    }
}

asio::awaitable<handlet::IoResult<std::size_t>> MemoryStream::write(handlet::ByteSpan bytes) {
    {
        std::lock_guard lock(out_->mutex);
        if (out_->writer_closed || out_->reader_gone) {
            co_return veltrani::err(handlet::IoError::make(handlet::IoErrorKind::BrokenPipe, "peer gone"));
        }
        out_->bytes.insert(out_->bytes.end(), bytes.begin(), bytes.end());
    }
    out_->changed.notify_waiters();
    co_return bytes.size();
}

asio::awaitable<handlet::IoResult<void>> MemoryStream::flush() { co_return handlet::IoResult<void>(); }

asio::awaitable<handlet::IoResult<void>> MemoryStream::shutdown() {
    close_write();
    co_return handlet::IoResult<void>();
}

asio::awaitable<handlet::IoResult<std::size_t>> MemoryStream::write_vectored(std::span<const handlet::ByteSpan> buffers) {
    std::size_t total = 0;
    for (auto b : buffers) {
        auto r = co_await write(b);
        if (!r) co_return r;
        total += *r;
    }
    co_return total;
}

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_duplex() {
    auto a_to_b = std::make_shared<Pipe>();
    auto b_to_a = std::make_shared<Pipe>();
    return {std::make_unique<MemoryStream>(a_to_b, b_to_a), std::make_unique<MemoryStream>(b_to_a, a_to_b)};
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
