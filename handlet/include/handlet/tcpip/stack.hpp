// The tunnel's own TCP/IP stack: raw IP packets travel back to back on one
// DeviceStream; any number of client connections run over it. Everything of
// one stack runs on one executor (the worker's single-threaded io_context).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "handlet/stream/device_stream.hpp"
#include "handlet/tcpip/ip_address.hpp"
#include "handlet/tcpip/tcp_connection.hpp"

namespace handlet::tcpip {

inline constexpr std::uint16_t default_mss = 1220;  // IPv6 minimum MTU 1280 minus 60

struct StackOptions {
    IpAddress local;
    IpAddress peer;
    // Buffers, time limits and the segment size of every connection.
    TcpSettings tcp;
};

class StackCore;

// One connection. A DeviceStream whose shutdown does nothing (the connection
// closes when the stream is dropped) and whose vectored write writes the first
// non-empty buffer. One read and one write may be pending at a time; a
// cancelled one throws std::system_error(operation_aborted) and leaves the
// connection and its buffered data as they were.
class StackStream final : public DeviceStream {
public:
    StackStream(std::shared_ptr<StackCore> core, std::uint16_t local_port);
    ~StackStream() override;
    StackStream(const StackStream&) = delete;
    StackStream& operator=(const StackStream&) = delete;

    asio::awaitable<IoResult<std::size_t>> read(MutableByteSpan buffer) override;
    asio::awaitable<IoResult<std::size_t>> write(ByteSpan bytes) override;
    // Data written is already on its way; flush reports a failed connection.
    asio::awaitable<IoResult<void>> flush() override;
    asio::awaitable<IoResult<void>> shutdown() override;
    asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteSpan> buffers) override;
    bool supports_vectored_write() const override { return false; }
    std::string describe() const override;

    std::uint16_t local_port() const { return port_; }
    std::uint16_t remote_port() const;

private:
    std::shared_ptr<StackCore> core_;
    std::uint16_t port_;
};

// The handle of a running stack. Dropping it stops the stack: every
// connection fails, the packet tasks end and the tunnel stream is released.
class TcpStack {
public:
    // Starts the reader, writer and timer tasks on `executor`.
    static TcpStack start(asio::any_io_executor executor, DeviceStreamPtr link, StackOptions options);

    TcpStack(TcpStack&&) noexcept = default;
    TcpStack& operator=(TcpStack&& other) noexcept;
    ~TcpStack();

    // Opens a connection to the peer address at `port`. Fails with the
    // stack's failure when the tunnel is gone, ConnectionRefused on a reset,
    // TimedOut when the connect limit passes. Cancelled, it throws
    // std::system_error(operation_aborted) and leaves no connection behind.
    asio::awaitable<IoResult<std::unique_ptr<StackStream>>> connect(std::uint16_t port);

    const IpAddress& local_address() const;
    const IpAddress& peer_address() const;
    std::uint16_t mss() const;
    // Connections the stack still keeps (closing ones included).
    std::size_t connection_count() const;
    // Packets from the tunnel that were dropped (not TCP, malformed, bad
    // checksum, not for us, or bytes skipped to find the next packet).
    std::size_t dropped_packets() const;
    // The failure that ended the stack, if it has ended.
    std::optional<IoError> failure() const;

private:
    explicit TcpStack(std::shared_ptr<StackCore> core) : core_(std::move(core)) {}
    void stop();
    std::shared_ptr<StackCore> core_;
};

}  // namespace handlet::tcpip
