// A RemoteXPC channel: XPC messages carried in the DATA frames of HTTP/2
// streams 1 (requests and replies) and 3 (opened by the set-up, never read).
// Messages are sent whole and reassembled on receipt, however the peer cuts
// them into frames. Every message carries message id 1.
//
// One task owns a channel; every operation needs it exclusively. After a
// failed operation the channel is not repaired: its owner drops it, which
// closes the stream beneath.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/http2/client.hpp"
#include "handlet/stream/device_stream.hpp"
#include "handlet/xpc/object.hpp"

namespace handlet {

inline constexpr std::uint32_t kRemoteXpcRootStream = 1;
inline constexpr std::uint32_t kRemoteXpcReplyStream = 3;
// The unnamed bit the set-up sends beside AlwaysSet.
inline constexpr std::uint32_t kXpcFlagSetUpUnnamed = 0x00000200;

class RemoteXpcClient {
public:
    // The full set-up: preface, client settings, connection window update,
    // HEADERS on stream 1, an empty dictionary on stream 1, HEADERS on stream
    // 3, an InitHandshake message on stream 3, then flags 0x201 on stream 1.
    static asio::awaitable<DeviceResult<RemoteXpcClient>> connect(DeviceStreamPtr stream);

    RemoteXpcClient(RemoteXpcClient&&) noexcept = default;
    RemoteXpcClient& operator=(RemoteXpcClient&&) noexcept = default;
    RemoteXpcClient(const RemoteXpcClient&) = delete;
    RemoteXpcClient& operator=(const RemoteXpcClient&) = delete;
    ~RemoteXpcClient() = default;

    // The "Handshake" request (a fresh random UUID each time), flags
    // AlwaysSet | DataFlag, on stream 1.
    asio::awaitable<DeviceResult<void>> send_handshake();

    // The body of the next message on stream 1 that carries content: messages
    // without body and bodies that are an empty dictionary are passed over.
    asio::awaitable<DeviceResult<XPCObject>> receive();

    Http2Client& http2() { return http2_; }
    std::uint64_t message_id() const { return message_id_; }

    friend asio::awaitable<DeviceResult<void>> send_xpc_message(RemoteXpcClient& client, std::uint32_t flags,
                                                                std::optional<XPCObject> body);
    friend asio::awaitable<DeviceResult<XPCMessage>> read_xpc_message(RemoteXpcClient& client,
                                                                      std::uint32_t stream_id);

private:
    explicit RemoteXpcClient(Http2Client http2) : http2_(std::move(http2)) {}

    asio::awaitable<DeviceResult<void>> send_on(std::uint32_t stream_id, std::uint32_t flags,
                                                std::optional<XPCObject> body);

    Http2Client http2_;
    // Received bytes of each stream that do not yet form a whole message.
    std::map<std::uint32_t, std::vector<std::uint8_t>> reassembly_buffers_;
    std::uint64_t message_id_ = 1;
};

// Encodes a message with the channel's message id and sends it on stream 1.
// Fails with the encoder's error (nothing is sent) or the HTTP/2 layer's.
asio::awaitable<DeviceResult<void>> send_xpc_message(RemoteXpcClient& client, std::uint32_t flags,
                                                     std::optional<XPCObject> body);

// The next whole message of the stream, reading frames as needed; bytes of a
// following message stay buffered for the next call. Flags and message id are
// not checked.
asio::awaitable<DeviceResult<XPCMessage>> read_xpc_message(RemoteXpcClient& client, std::uint32_t stream_id);

}  // namespace handlet
