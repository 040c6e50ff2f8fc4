// An in-memory duplex DeviceStream pair for tests: what one end writes, the
// other reads. Both ends must be used on one single-threaded io_context. A
// read waiting for bytes is cancellable (it throws operation_aborted, as
// every stream does) and consumes nothing.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handlet/stream/device_stream.hpp"
#include "veltrani/async/notify.hpp"

namespace handlet::testing {

// One direction of the pair, with a record of how the writing end used it.
struct MemoryChannel {
    std::deque<std::uint8_t> bytes;
    // No more bytes will come and writes fail (either end closed or is gone).
    bool closed = false;
    std::vector<std::size_t> write_sizes;  // bytes taken by each write, in order
    std::size_t flushes = 0;               // flush calls of the writing end
    veltrani::async::Notify changed;       // bytes arrived or the channel closed
    void notify() { changed.notify_waiters(); }
};

// Knobs a test turns on one end to exercise the client's loops and failures.
struct MemoryStreamOptions {
    std::size_t max_read = std::numeric_limits<std::size_t>::max();   // bytes handed out per read
    std::size_t max_write = std::numeric_limits<std::size_t>::max();  // bytes taken per write
    bool write_zero = false;                                          // every write takes 0 bytes
    std::optional<IoError> write_error;
    std::optional<IoError> read_error;
    std::optional<IoError> flush_error;
};

class MemoryStream final : public DeviceStream {
public:
    MemoryStream(std::shared_ptr<MemoryChannel> in, std::shared_ptr<MemoryChannel> out, std::string name)
        : in_(std::move(in)), out_(std::move(out)), name_(std::move(name)) {}
    ~MemoryStream() override;

    asio::awaitable<IoResult<std::size_t>> read(MutableByteSpan buffer) override;
    asio::awaitable<IoResult<std::size_t>> write(ByteSpan bytes) override;
    asio::awaitable<IoResult<void>> flush() override;
    asio::awaitable<IoResult<void>> shutdown() override;
    asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteSpan> buffers) override;
    bool supports_vectored_write() const override { return false; }
    std::string describe() const override { return name_; }

    // Immediate access for a peer driven from the test body: bytes for the
    // other end to read, everything the other end wrote so far, and the end
    // of this end's output.
    void push(ByteSpan bytes);
    std::vector<std::uint8_t> take_available();
    void close_output();

    MemoryStreamOptions options;
    std::size_t reads = 0;    // read calls made
    std::size_t flushes = 0;  // flush calls made

private:
    std::shared_ptr<MemoryChannel> in_;
    std::shared_ptr<MemoryChannel> out_;
    std::string name_;
};

struct MemoryStreamPair {
    std::unique_ptr<MemoryStream> client;
    std::unique_ptr<MemoryStream> peer;
    std::shared_ptr<MemoryChannel> to_peer;    // what the client wrote
    std::shared_ptr<MemoryChannel> to_client;  // what the peer wrote
};

// The pair needs no executor of its own; each read resumes on its caller's.
MemoryStreamPair make_memory_stream_pair(const asio::any_io_executor& ex = {});

// Peer-side helpers.
asio::awaitable<std::vector<std::uint8_t>> read_exactly(DeviceStream& stream, std::size_t count);
asio::awaitable<void> write_bytes(DeviceStream& stream, std::vector<std::uint8_t> bytes);

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace handlet::testing
