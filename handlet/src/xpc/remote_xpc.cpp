// The RemoteXPC channel over HTTP/2: set-up, sending, reassembly.
#include "handlet/xpc/remote_xpc.hpp"

#include <openssl/rand.h>

#include <random>
#include <utility>

#include "veltrani/bytes.hpp"
#include "veltrani/log.hpp"

namespace handlet {
namespace {

// Carries XPC messages over two HTTP/2 streams, a root stream and a reply stream. Connecting sends
// the HTTP/2 settings, opens both streams and sends three opening messages; a client is handed out
// only after all of that has worked. Outgoing messages are encoded and written by send_on, while
// incoming payloads collect in a buffer per stream until a whole message can be decoded. A caller
// sends the handshake after connecting and then receives the answer from the root stream.
constexpr std::string_view kRemoteXpcLogTarget = "handlet::xpc";

// The handshake's version flags: 0x0100000000000006.
constexpr std::uint64_t kRemoteXpcVersionFlags = 72057594037927942ULL;
// Sent in our request; decode_rsd_handshake stores the peer's own number without comparing it with
// this one.
constexpr std::uint64_t kMessagingProtocolVersion = 7;

XpcUuid random_uuid_v4() {
    XpcUuid u{};
    if (RAND_bytes(u.data(), static_cast<int>(u.size())) != 1) {
        // The UUID only has to differ between requests; it guards nothing.
        std::random_device rd;
        for (auto& b : u) b = static_cast<std::uint8_t>(rd());
    }
    // Overwrites the four version bits with 4 and, in the next line, the two variant bits with
    // binary 10. A random 0xAB becomes 0x4B here, and 0xFF becomes 0xBF there.
    u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
    u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
    return u;
}

// Builds a new request with a new UUID on each call. Services is present but empty on our side;
// the reply's Services is the one that gets decoded.
XPCObject handshake_request() {
    XpcDictionary properties;
    properties.set("RemoteXPCVersionFlags", XPCObject::uint64(kRemoteXpcVersionFlags))
        .set("SensitivePropertiesVisible", XPCObject::boolean(true));
    XpcDictionary request;
    request.set("MessageType", make_xpc_text("Handshake"))
        .set("MessagingProtocolVersion", XPCObject::uint64(kMessagingProtocolVersion))
        .set("UUID", XPCObject::uuid(random_uuid_v4()))
        .set("Properties", XPCObject(std::move(properties)))
        .set("Services", XPCObject(XpcDictionary{}));
    return XPCObject(std::move(request));
}

// Tells "read more" from "give up": these two errors make read_xpc_message wait for further
// payload, and other errors end it. The kind is tested first, so the tunnel error is read only
// from an error of that kind.
bool is_incomplete(const DeviceError& e) {
    if (e.is(DeviceErrorKind::NotEnoughBytes)) return true;
    return e.is(DeviceErrorKind::CdTunnel) && e.cd_tunnel_error() == CdTunnelError::SizeMismatch;
}

// Reads bytes 8 to 15, so the buffer must hold at least 16. Bytes 2C 01 followed by six zeros mean
// 300.
std::uint64_t body_length_of(const std::vector<std::uint8_t>& header) { return veltrani::load_le64(header.data() + 8); }

}  // namespace

asio::awaitable<DeviceResult<RemoteXpcClient>> RemoteXpcClient::connect(DeviceStreamPtr stream) {
    VELTRANI_CO_TRY_ASSIGN(auto http2, co_await Http2Client::connect(std::move(stream)));
    RemoteXpcClient client(std::move(http2));
    // Refers into the local client, so it must not be used once the client has been moved into the
    // result.
    auto& h2 = client.http2_;

    std::vector<Http2Setting> settings{Http2Setting::max_concurrent_streams(kRemoteXpcMaxConcurrentStreams),
                                       Http2Setting::initial_window_size(kRemoteXpcInitialWindowSize)};
    VELTRANI_CO_TRY(co_await h2.send_settings(std::move(settings), 0, 0));
    // In HTTP/2 the initial window setting governs single streams only. The window of the whole
    // connection, stream 0, grows solely through a window update.
    if (auto r = co_await h2.send_window_update(0, kRemoteXpcConnectionWindowIncrement); !r) {
        co_return veltrani::err(std::move(r).error());
    }
    VELTRANI_CO_TRY(co_await open_http2_stream(h2, kRemoteXpcRootStream));

    veltrani::log::debug(kRemoteXpcLogTarget, "Sending empty dictionary");
    std::optional<XPCObject> empty(XPCObject(XpcDictionary{}));
    VELTRANI_CO_TRY(co_await send_xpc_message(client, kXpcFlagAlwaysSet, std::move(empty)));

    veltrani::log::debug(kRemoteXpcLogTarget, "Opening reply stream");
    VELTRANI_CO_TRY(co_await open_http2_stream(h2, kRemoteXpcReplyStream));
    // Calls send_on directly because send_xpc_message is tied to the root stream. This message has
    // no body at all, unlike the empty dictionary before it.
    if (auto r = co_await client.send_on(kRemoteXpcReplyStream, kXpcFlagAlwaysSet | kXpcFlagInitHandshake, std::nullopt);
        !r) {
        co_return veltrani::err(std::move(r).error());
    }

    veltrani::log::debug(kRemoteXpcLogTarget, "Sending weird flags");
    if (auto r = co_await send_xpc_message(client, kXpcFlagAlwaysSet | kXpcFlagSetUpUnnamed, std::nullopt); !r) {
        co_return veltrani::err(std::move(r).error());
    }
    co_return std::move(client);
}

asio::awaitable<DeviceResult<void>> RemoteXpcClient::send_on(std::uint32_t stream_id, std::uint32_t flags,
                                                             std::optional<XPCObject> body) {
    XPCMessage message;
    message.flags = flags;
    message.message = std::move(body);
    // An encoding error returns here, before a byte of the message has been handed to HTTP/2.
    VELTRANI_CO_TRY_ASSIGN(auto bytes, encode_xpc_message(std::move(message), message_id_));
    VELTRANI_CO_TRY(co_await exchange_remote_xpc_frames(http2_, stream_id, std::move(bytes)));
    co_return DeviceResult<void>{};
}

asio::awaitable<DeviceResult<void>> send_xpc_message(RemoteXpcClient& client, std::uint32_t flags,
                                                     std::optional<XPCObject> body) {
    co_return co_await client.send_on(kRemoteXpcRootStream, flags, std::move(body));
}

asio::awaitable<DeviceResult<void>> RemoteXpcClient::send_handshake() {
    co_return co_await send_xpc_message(*this, kXpcFlagAlwaysSet | kXpcFlagData, handshake_request());
}

asio::awaitable<DeviceResult<XPCMessage>> read_xpc_message(RemoteXpcClient& client, std::uint32_t stream_id) {
    // The buffer belongs to the client and outlives this call, so bytes that follow one message
    // are kept for the next.
    auto& buffer = client.reassembly_buffers_[stream_id];
    for (;;) {
        // Decoding comes before reading, so a message already buffered is returned without waiting
        // for the network.
        auto decoded = decode_xpc_message(buffer);
        if (decoded) {
            // decode succeeded, so the header's length lies within the buffer.
            const auto size = kXpcMessageHeaderSize + static_cast<std::size_t>(body_length_of(buffer));
            // Removes just the decoded message. With a body length of 40 and 50 bytes after the
            // header, the last 10 stay as the start of the next message.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
            co_return std::move(decoded).value();
        }
        if (!is_incomplete(decoded.error())) co_return veltrani::err(std::move(decoded).error());
        // A frame that was read may belong to another stream, so frames are read until this one
        // has a payload. Payloads already queued are taken first; waiting for a new frame could
        // otherwise stall.
        for (;;) {
            if (auto payload = client.http2_.take_received(stream_id)) {
                buffer.insert(buffer.end(), payload->begin(), payload->end());
                break;
            }
            VELTRANI_CO_TRY(co_await read_http2_frame(client.http2_));
        }
    }
}

// Consumes and skips messages without content: no body, {} and then a filled dictionary yields the
// third. An object that is not a dictionary is returned as it is.
asio::awaitable<DeviceResult<XPCObject>> RemoteXpcClient::receive() {
    for (;;) {
        auto message = co_await read_xpc_message(*this, kRemoteXpcRootStream);
        if (!message) co_return veltrani::err(std::move(message).error());
        if (!message->message) continue;
        if (const auto* dict = message->message->as_dictionary(); dict && dict->empty()) continue;
        co_return std::move(*message->message);
    }
}

}  // namespace handlet
