/*
 * Backs the stream pair with two shared byte queues, one per direction, where each end reads from
 * one and writes to the other. A read on an empty queue parks on a timer stored in that queue, and
 * writing, shutting down or destroying the other end wakes it. The queues are unbounded, so writes
 * never wait for the reader.
 */
#include "memory_stream.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace afc_test {

void Pipe::wake() {
    // The list is emptied before the timers are cancelled, so a resumed read that finds nothing
    // can register a new timer in it.
    auto pending = std::move(waiters);
    waiters.clear();
    for (auto& w : pending) static_cast<asio::steady_timer*>(w.get())->cancel();
}

MemoryStream::~MemoryStream() {
    // The peer can still drain queued bytes before its reads return 0, while its writes fail from
    // now on.
    out_->writer_closed = true;
    out_->wake();
    in_->reader_gone = true;
}

asio::awaitable<handlet::IoResult<std::size_t>> MemoryStream::read(handlet::MutableByteSpan buffer) {
    if (buffer.empty()) co_return std::size_t{0};
    while (in_->data.empty() && !in_->writer_closed) {
        // The expiry is the largest time point, so the wait ends by cancellation and not by time.
        auto timer = std::make_shared<asio::steady_timer>(in_->executor, asio::steady_timer::time_point::max());
        in_->waiters.push_back(timer);
        co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // A wake also ends the wait with an error, so the coroutine's own cancellation state tells
        // a real cancel from new data.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            co_return veltrani::err(handlet::IoError::make(handlet::IoErrorKind::Interrupted, "read cancelled"));
    }
    // With the writer closed and the queue drained this gives 0, the end of stream.
    std::size_t n = std::min(buffer.size(), in_->data.size());
    std::copy_n(in_->data.begin(), n, buffer.begin());
    in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
}

asio::awaitable<handlet::IoResult<std::size_t>> MemoryStream::write(handlet::ByteSpan bytes) {
    if (out_->reader_gone || out_->writer_closed)
        co_return veltrani::err(handlet::IoError::make(handlet::IoErrorKind::BrokenPipe, "peer gone"));
    out_->data.insert(out_->data.end(), bytes.begin(), bytes.end());
    out_->write_sizes.push_back(bytes.size());
    out_->wake();
    co_return bytes.size();
}

asio::awaitable<handlet::IoResult<void>> MemoryStream::flush() {
    ++out_->flushes;
    co_return handlet::IoResult<void>{};
}

asio::awaitable<handlet::IoResult<void>> MemoryStream::shutdown() {
    out_->writer_closed = true;
    out_->wake();
    co_return handlet::IoResult<void>{};
}

asio::awaitable<handlet::IoResult<std::size_t>> MemoryStream::write_vectored(
    std::span<const handlet::ByteSpan> buffers) {
    // Only the first non-empty buffer is sent, so callers can get a short count and must resend
    // the rest.
    for (auto b : buffers)
        if (!b.empty()) co_return co_await write(b);
    co_return std::size_t{0};
}

StreamPair make_stream_pair(asio::any_io_executor executor) {
    StreamPair p;
    p.to_server = std::make_shared<Pipe>(executor);
    p.to_client = std::make_shared<Pipe>(executor);
    p.client = std::make_unique<MemoryStream>(p.to_client, p.to_server);
    p.server = std::make_unique<MemoryStream>(p.to_server, p.to_client);
    return p;
}

asio::awaitable<bool> peer_read_exact(handlet::DeviceStream& s, std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        auto r = co_await s.read(handlet::MutableByteSpan(out + got, n - got));
        if (!r || *r == 0) co_return false;
        got += *r;
    }
    co_return true;
}

asio::awaitable<bool> peer_write_all(handlet::DeviceStream& s, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto r = co_await s.write(handlet::ByteSpan(bytes.data() + done, bytes.size() - done));
        if (!r || *r == 0) co_return false;
        done += *r;
    }
    co_return true;
}

}  // namespace afc_test
