// An in-memory duplex byte stream pair for driving a client against a fake
// peer on one io_context. Each end records how its writes arrived.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "handlet/stream/device_stream.hpp"

namespace afc_test {

// One direction of the pair.
struct Pipe {
    explicit Pipe(asio::any_io_executor ex) : executor(std::move(ex)) {}
    asio::any_io_executor executor;
    std::deque<std::uint8_t> data;
    bool writer_closed = false;  // no more bytes will come
    bool reader_gone = false;    // writes fail
    std::vector<std::size_t> write_sizes;
    std::size_t flushes = 0;
    std::vector<std::shared_ptr<void>> waiters;  // timers of pending reads
    void wake();
};

class MemoryStream final : public handlet::DeviceStream {
public:
    MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
    ~MemoryStream() override;

    asio::awaitable<handlet::IoResult<std::size_t>> read(handlet::MutableByteSpan buffer) override;
    asio::awaitable<handlet::IoResult<std::size_t>> write(handlet::ByteSpan bytes) override;
    asio::awaitable<handlet::IoResult<void>> flush() override;
    asio::awaitable<handlet::IoResult<void>> shutdown() override;
    asio::awaitable<handlet::IoResult<std::size_t>> write_vectored(std::span<const handlet::ByteSpan> buffers) override;
    bool supports_vectored_write() const override { return false; }
    std::string describe() const override { return "MemoryStream"; }

    // What this end wrote, as the peer saw it arrive.
    const Pipe& outgoing() const { return *out_; }

private:
    std::shared_ptr<Pipe> in_;
    std::shared_ptr<Pipe> out_;
};

struct StreamPair {
    std::unique_ptr<MemoryStream> client;
    std::unique_ptr<MemoryStream> server;
    std::shared_ptr<Pipe> to_server;  // what the client wrote
    std::shared_ptr<Pipe> to_client;  // what the server wrote
};

StreamPair make_stream_pair(asio::any_io_executor executor);

// Read helpers for the fake peers: exactly n bytes, or none at the end.
asio::awaitable<bool> peer_read_exact(handlet::DeviceStream& s, std::uint8_t* out, std::size_t n);
asio::awaitable<bool> peer_write_all(handlet::DeviceStream& s, const std::vector<std::uint8_t>& bytes);

}  // namespace afc_test
