// An in-memory pair of connected byte streams, and a runner that bounds a
// test's asynchronous body in time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "handlet/dvt/notification.hpp"
#include "handlet/stream/device_stream.hpp"

namespace dvt_test {

using Chunk = std::vector<std::uint8_t>;

// One direction: bytes written at one end wait here for the other end.
struct Pipe {
    std::mutex mutex;
    std::deque<std::uint8_t> bytes;
    bool writer_closed = false;
    bool reader_gone = false;
    handlet::Notification changed;
};

class MemoryStream final : public handlet::DeviceStream {
public:
    MemoryStream(std::shared_ptr<Pipe> out, std::shared_ptr<Pipe> in) : out_(std::move(out)), in_(std::move(in)) {}
    ~MemoryStream() override;

    asio::awaitable<handlet::IoResult<std::size_t>> read(handlet::MutableByteSpan buffer) override;
    asio::awaitable<handlet::IoResult<std::size_t>> write(handlet::ByteSpan bytes) override;
    asio::awaitable<handlet::IoResult<void>> flush() override;
    asio::awaitable<handlet::IoResult<void>> shutdown() override;
    asio::awaitable<handlet::IoResult<std::size_t>> write_vectored(std::span<const handlet::ByteSpan> buffers) override;
    bool supports_vectored_write() const override { return false; }
    std::string describe() const override { return "memory stream"; }

    // Closes the write side: the peer reads the end of the stream.
    void close_write();

private:
    std::shared_ptr<Pipe> out_;
    std::shared_ptr<Pipe> in_;
};

// Two connected ends.
std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_duplex();

// Runs `body` on `ctx` for at most `limit`; false when it did not finish.
bool run_bounded(asio::io_context& ctx, asio::awaitable<void> body,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// Reads exactly n bytes; none at the end of the stream.
asio::awaitable<std::optional<Chunk>> read_bytes(handlet::DeviceStream& s, std::size_t n);
asio::awaitable<bool> write_bytes(handlet::DeviceStream& s, handlet::ByteSpan bytes);

}  // namespace dvt_test
