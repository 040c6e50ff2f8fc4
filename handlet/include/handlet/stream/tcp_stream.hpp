// DeviceStream over a connected TCP socket.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "handlet/stream/device_stream.hpp"

namespace handlet {

// How long a phone across the network may leave what we sent unacknowledged
// before the system gives the connection up; a shorter dip in the Wi-Fi
// keeps it.
inline constexpr std::chrono::seconds kPhoneAckLimit{15};

class TcpStream final : public DeviceStream {
public:
    explicit TcpStream(asio::ip::tcp::socket socket);

    // Connects to `endpoint` on the awaiting coroutine's executor.
    static asio::awaitable<IoResult<std::unique_ptr<TcpStream>>> connect(asio::ip::tcp::endpoint endpoint);
    // The same to a service of the phone across the network, which may drop
    // out from under the connection: the system gives the connection up once
    // the phone has acknowledged nothing for kPhoneAckLimit, keep-alive
    // notices a phone gone from an idle one, and closing it, or the process
    // ending (a kill among it), resets it and throws away what it had not
    // sent. Without these the system goes on delivering what it held for
    // minutes after we gave the connection up.
    static asio::awaitable<IoResult<std::unique_ptr<TcpStream>>> connect_to_phone(asio::ip::tcp::endpoint endpoint);

    asio::awaitable<IoResult<std::size_t>> read(MutableByteSpan buffer) override;
    asio::awaitable<IoResult<std::size_t>> write(ByteSpan bytes) override;
    // Nothing is buffered here: flush does nothing.
    asio::awaitable<IoResult<void>> flush() override;
    // Shuts down the sending half; reading goes on.
    asio::awaitable<IoResult<void>> shutdown() override;
    asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteSpan> buffers) override;
    bool supports_vectored_write() const override { return true; }
    // TcpStream { local: 127.0.0.1:50000, peer: 127.0.0.1:27015 }
    std::string describe() const override;
    // Resets the connection (SO_LINGER on, 0 s, then close).
    void abort() override;

    asio::ip::tcp::socket& socket() { return socket_; }

private:
    asio::ip::tcp::socket socket_;
    // Reads and writes left that may complete at once, without a trip
    // through the event loop (see tcp_stream.cpp).
    int inline_reads_ = 0;
    int inline_writes_ = 0;
};

}  // namespace handlet
