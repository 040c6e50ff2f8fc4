/*
 * An in-memory duplex stream for tests, built from two shared channels that the two ends hold
 * crossed: what one end writes, the other reads. A write appends to the outgoing channel and
 * notifies it, which wakes a read suspended on an empty one. The options inject errors and short
 * transfers, so callers have to loop, as read_exactly and write_bytes do.
 */
#include "veltrani/testing/memory_stream.hpp"

#include <algorithm>
#include <stdexcept>

namespace handlet::testing {

MemoryStream::~MemoryStream() {
    // The peer sees the end of the stream, and its writes fail.
    in_->closed = true;
    out_->closed = true;
    in_->notify();
    out_->notify();
}

// Bytes still queued are delivered even after the channel is closed; only then does read return 0
// for end of stream.
asio::awaitable<IoResult<std::size_t>> MemoryStream::read(MutableByteSpan buffer) {
    ++reads;
    if (options.read_error) co_return veltrani::err(*options.read_error);
    std::shared_ptr<MemoryChannel> in = in_;
    for (;;) {
        // The ticket is taken before the state is checked, so the wait refers to the state just
        // seen. The check repeats after each wake, since another reader may have emptied the
        // channel.
        auto ticket = in->changed.ticket();
        if (!in->bytes.empty() || in->closed) break;
        co_await in->changed.wait(ticket);
    }
    // The smallest limit wins: with 10 bytes queued, a buffer of 4 and max_read 3, this read
    // returns 3 and leaves 7.
    const std::size_t n = std::min({buffer.size(), in_->bytes.size(), options.max_read});
    std::copy_n(in_->bytes.begin(), n, buffer.begin());
    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
}

asio::awaitable<IoResult<std::size_t>> MemoryStream::write(ByteSpan bytes) {
    if (options.write_error) co_return veltrani::err(*options.write_error);
    if (options.write_zero) co_return std::size_t{0};
    if (out_->closed) co_return veltrani::err(IoError::make(IoErrorKind::BrokenPipe, "peer closed"));
    const std::size_t n = std::min(bytes.size(), options.max_write);
    out_->bytes.insert(out_->bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    // Keeps the size of each accepted write, so a test can see how the data was split up. push
    // leaves no entry here.
    out_->write_sizes.push_back(n);
    out_->notify();
    co_return n;
}

asio::awaitable<IoResult<void>> MemoryStream::flush() {
    // Both counts rise before the injected error is checked, so failed flushes count too.
    ++flushes;
    ++out_->flushes;
    if (options.flush_error) co_return veltrani::err(*options.flush_error);
    co_return IoResult<void>{};
}

// Closes the outgoing direction only; this end can go on reading.
asio::awaitable<IoResult<void>> MemoryStream::shutdown() {
    out_->closed = true;
    out_->notify();
    co_return IoResult<void>{};
}

// Sends at most the first non-empty buffer, which is a valid partial write: for sizes 0, 5 and 3
// it returns no more than 5.
asio::awaitable<IoResult<std::size_t>> MemoryStream::write_vectored(std::span<const ByteSpan> buffers) {
    for (const auto& b : buffers) {
        if (!b.empty()) co_return co_await write(b);
    }
    co_return std::size_t{0};
}

// Bypasses the write options and the closed check, and needs no coroutine.
void MemoryStream::push(ByteSpan bytes) {
    out_->bytes.insert(out_->bytes.end(), bytes.begin(), bytes.end());
    out_->notify();
}

std::vector<std::uint8_t> MemoryStream::take_available() {
    std::vector<std::uint8_t> out(in_->bytes.begin(), in_->bytes.end());
    in_->bytes.clear();
    return out;
}

void MemoryStream::close_output() {
    out_->closed = true;
    out_->notify();
}

MemoryStreamPair make_memory_stream_pair(const asio::any_io_executor&) {
    auto a = std::make_shared<MemoryChannel>();
    auto b = std::make_shared<MemoryChannel>();
    // The client reads a and writes b, the peer the reverse. The channels follow in the client's
    // order: b holds its output, a its input.
    return {std::make_unique<MemoryStream>(a, b, "memory client"), std::make_unique<MemoryStream>(b, a, "memory peer"),
            b, a};
}

asio::awaitable<std::vector<std::uint8_t>> read_exactly(DeviceStream& stream, std::size_t count) {
    std::vector<std::uint8_t> out(count);
    std::size_t got = 0;
    while (got < count) {
        auto n = co_await stream.read(MutableByteSpan(out).subspan(got));
        if (!n || *n == 0) throw std::runtime_error("peer stream ended after " + std::to_string(got) + " bytes");
        got += *n;
    }
    co_return out;
}

// Takes the bytes by value so the coroutine frame owns them while rest points into them across
// suspensions.
asio::awaitable<void> write_bytes(DeviceStream& stream, std::vector<std::uint8_t> bytes) {
    ByteSpan rest(bytes);
    while (!rest.empty()) {
        auto n = co_await stream.write(rest);
        if (!n || *n == 0) throw std::runtime_error("peer write failed");
        rest = rest.subspan(*n);
    }
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    // -1 means no first digit is pending. "4f" gives 4 * 16 + 15 = 79; an unpaired last digit adds
    // no byte.
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;  // spaces separate bytes for readability
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

}  // namespace handlet::testing
