// The small HTTP/2 client beneath RemoteXPC. It frames bytes on one
// DeviceStream, keeps the send windows of flow control, grants the peer window
// for everything it receives, and queues received DATA per stream until the
// RemoteXPC layer takes it. It never ends or resets a stream, and sends no
// PING, PRIORITY or GOAWAY; RST_STREAM and GOAWAY from the peer fail the
// operation that meets them.
//
// One task uses a client at a time; every operation needs it exclusively.
// After a failed operation the client is not repaired: its owner drops it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/http2/frame.hpp"
#include "handlet/stream/device_stream.hpp"
#include "veltrani/result.hpp"

namespace handlet {

// "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", written first on every connection.
inline constexpr std::string_view kHttp2Preface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};
// Both send windows of a new client, before the peer says otherwise.
inline constexpr std::int64_t kHttp2DefaultWindow = 65535;
// The largest DATA payload we put in one frame (the HTTP/2 default maximum).
inline constexpr std::size_t kHttp2MaxDataChunk = 16384;
// The most bytes asked of the stream in one read.
inline constexpr std::size_t kHttp2ReadChunk = 16384;
// The client settings and connection window grant of the RemoteXPC set-up:
// the increment raises the peer's window for us from 65535 to 1048576.
inline constexpr std::uint32_t kRemoteXpcMaxConcurrentStreams = 100;
inline constexpr std::uint32_t kRemoteXpcInitialWindowSize = 1048576;
inline constexpr std::uint32_t kRemoteXpcConnectionWindowIncrement = 983041;

// Received data waits in the queues until the RemoteXPC layer takes it, and we
// grant the peer window for it at once, so nothing else would stop a peer
// filling memory on a stream nobody reads. Past these bounds a read fails.
inline constexpr std::size_t kHttp2MaxQueuedBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kHttp2MaxQueuedPayloads = 65536;
// The most streams the peer may make us keep state for (DATA or WINDOW_UPDATE
// on streams we never used).
inline constexpr std::size_t kHttp2MaxPeerStreams = 1024;

class Http2Client {
public:
    // Writes the preface and flushes; on failure the stream is dropped.
    static asio::awaitable<veltrani::Result<Http2Client, DeviceError>> connect(DeviceStreamPtr stream);

    Http2Client(Http2Client&&) noexcept = default;
    Http2Client& operator=(Http2Client&&) noexcept = default;
    Http2Client(const Http2Client&) = delete;
    Http2Client& operator=(const Http2Client&) = delete;
    ~Http2Client() = default;

    // A SETTINGS frame, written and flushed. Changes none of our windows: it
    // describes what we grant the peer, which we do not track.
    asio::awaitable<DeviceResult<void>> send_settings(std::vector<Http2Setting> entries, std::uint32_t stream_id,
                                               std::uint8_t flags);
    // A WINDOW_UPDATE frame, written and flushed; changes none of our windows.
    asio::awaitable<DeviceResult<void>> send_window_update(std::uint32_t stream_id, std::uint32_t increment);

    // The stream's send window, made from the initial stream window when the
    // stream has none yet.
    std::int64_t stream_send_window(std::uint32_t stream_id);
    // The oldest queued payload of the stream, or nullopt; never waits.
    std::optional<std::vector<std::uint8_t>> take_received(std::uint32_t stream_id);

    std::int64_t connection_window() const { return connection_window_; }
    std::int64_t initial_stream_window() const { return initial_stream_window_; }
    // Bytes received and waiting in the queues of every stream.
    std::size_t queued_bytes() const { return queued_bytes_; }

    friend asio::awaitable<DeviceResult<void>> open_http2_stream(Http2Client& client, std::uint32_t stream_id);
    friend asio::awaitable<DeviceResult<void>> exchange_remote_xpc_frames(Http2Client& client, std::uint32_t stream_id,
                                                                   std::vector<std::uint8_t> payload);
    friend asio::awaitable<DeviceResult<void>> read_http2_frame(Http2Client& client);

private:
    explicit Http2Client(DeviceStreamPtr stream);

    asio::awaitable<DeviceResult<void>> write_all(std::span<const std::uint8_t> bytes);
    asio::awaitable<DeviceResult<void>> flush();
    asio::awaitable<DeviceResult<void>> handle(Http2Frame frame);
    std::int64_t& send_window_entry(std::uint32_t stream_id);
    DeviceResult<void> check_peer_stream(bool has_entry) const;

    DeviceStreamPtr stream_;
    std::vector<std::uint8_t> read_buffer_;
    std::map<std::uint32_t, std::deque<std::vector<std::uint8_t>>> receive_queues_;
    std::map<std::uint32_t, std::int64_t> send_windows_;
    std::int64_t connection_window_ = kHttp2DefaultWindow;
    std::int64_t initial_stream_window_ = kHttp2DefaultWindow;
    std::size_t queued_bytes_ = 0;
    std::size_t queued_payloads_ = 0;
};

// Makes the stream's receive queue (keeping one that exists with what it
// holds) and writes an empty HEADERS frame for it; makes no send window.
asio::awaitable<DeviceResult<void>> open_http2_stream(Http2Client& client, std::uint32_t stream_id);

// Sends the payload as DATA on the stream in chunks of at most 16384 bytes,
// each waiting (by reading and handling frames) until both the connection and
// the stream window hold it; one flush at the end. An empty payload goes as
// one empty DATA frame whatever the windows.
asio::awaitable<DeviceResult<void>> exchange_remote_xpc_frames(Http2Client& client, std::uint32_t stream_id,
                                                        std::vector<std::uint8_t> payload);

// Reads (as needed) and handles exactly one frame: settings applied and
// acknowledged, window updates added, DATA queued and answered with window
// updates on the connection and the stream.
asio::awaitable<DeviceResult<void>> read_http2_frame(Http2Client& client);

}  // namespace handlet
