// The HTTP/2 client beneath RemoteXPC: framing, flow control, receive queues.
#include "handlet/http2/client.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "http2_errors.hpp"
#include "veltrani/log.hpp"

namespace handlet {
namespace {

constexpr std::string_view kLogTarget = "handlet::xpc::http2";

// Windows only grow through the peer's increments; saturating keeps a peer
// that sends billions of them from overflowing the count.
void add_saturating(std::int64_t& window, std::int64_t delta) {
    // The limits are compared before adding, because signed overflow is undefined in C++.
    // Subtracting a positive delta from the maximum, or a negative one from the minimum, cannot
    // itself overflow.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (delta > 0 && window > kMax - delta) {
        window = kMax;
    } else if (delta < 0 && window < kMin - delta) {
        // Negative deltas come from a SETTINGS frame that lowers the initial window.
        window = kMin;
    } else {
        window += delta;
    }
}

}  // namespace

Http2Client::Http2Client(DeviceStreamPtr stream) : stream_(std::move(stream)) {}

// Sends the HTTP/2 preface before handing out the client, since the protocol requires it to be the
// first bytes on the connection. SETTINGS are left to the caller through send_settings. If a write
// fails, the local client is destroyed along with the stream it took over.
asio::awaitable<veltrani::Result<Http2Client, DeviceError>> Http2Client::connect(DeviceStreamPtr stream) {
    Http2Client client(std::move(stream));
    const auto* p = reinterpret_cast<const std::uint8_t*>(kHttp2Preface.data());
    VELTRANI_CO_TRY(co_await client.write_all({p, kHttp2Preface.size()}));
    VELTRANI_CO_TRY(co_await client.flush());
    co_return std::move(client);
}

// A stream may accept fewer bytes than offered, so this loops until the span is empty. The span
// owns nothing: the caller must keep the bytes alive across the suspensions.
asio::awaitable<DeviceResult<void>> Http2Client::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto n = co_await stream_->write(bytes);
        if (!n) co_return veltrani::err(http2_socket(std::move(n).error()));
        // Zero progress counts as an error; retrying could loop forever.
        if (*n == 0) co_return veltrani::err(http2_socket(IoError::make(IoErrorKind::WriteZero, "")));
        bytes = bytes.subspan(std::min(*n, bytes.size()));
    }
    co_return DeviceResult<void>{};
}

asio::awaitable<DeviceResult<void>> Http2Client::flush() {
    auto r = co_await stream_->flush();
    if (!r) co_return veltrani::err(http2_socket(std::move(r).error()));
    co_return DeviceResult<void>{};
}

asio::awaitable<DeviceResult<void>> Http2Client::send_settings(std::vector<Http2Setting> entries, std::uint32_t stream_id,
                                                        std::uint8_t flags) {
    const auto frame = encode_http2_settings_frame(entries, stream_id, flags);
    if (auto r = co_await write_all(frame); !r) co_return r;
    co_return co_await flush();
}

asio::awaitable<DeviceResult<void>> Http2Client::send_window_update(std::uint32_t stream_id, std::uint32_t increment) {
    const auto frame = encode_http2_window_update(stream_id, increment);
    if (auto r = co_await write_all(frame); !r) co_return r;
    co_return co_await flush();
}

// Creates the entry on first use with the current initial window and leaves an existing one
// untouched. Reading a window through stream_send_window therefore also adds an entry, which
// counts towards kHttp2MaxPeerStreams.
std::int64_t& Http2Client::send_window_entry(std::uint32_t stream_id) {
    return send_windows_.try_emplace(stream_id, initial_stream_window_).first->second;
}

std::int64_t Http2Client::stream_send_window(std::uint32_t stream_id) { return send_window_entry(stream_id); }

std::optional<std::vector<std::uint8_t>> Http2Client::take_received(std::uint32_t stream_id) {
    // The lookup creates an empty queue for an unknown stream.
    auto& queue = receive_queues_[stream_id];
    if (queue.empty()) return std::nullopt;
    std::vector<std::uint8_t> payload = std::move(queue.front());
    queue.pop_front();
    // Both totals span all streams and must drop with each payload taken, or handle would
    // eventually refuse new data although the queues were empty.
    queued_bytes_ -= payload.size();
    --queued_payloads_;
    return payload;
}

// Bounds the memory a peer can claim by naming new stream IDs. Known streams pass even at the
// limit, and either map being full blocks a new entry in the other.
DeviceResult<void> Http2Client::check_peer_stream(bool has_entry) const {
    if (has_entry) return {};
    if (receive_queues_.size() >= kHttp2MaxPeerStreams || send_windows_.size() >= kHttp2MaxPeerStreams) {
        return veltrani::err(http2_unexpected("HTTP/2 peer used too many streams"));
    }
    return {};
}

asio::awaitable<DeviceResult<void>> Http2Client::handle(Http2Frame frame) {
    if (auto* settings = std::get_if<Http2SettingsFrame>(&frame)) {
        // An acknowledgement must not be acknowledged in turn, or both ends would answer each
        // other endlessly.
        if (settings->flags == kHttp2FlagAck) co_return DeviceResult<void>{};
        for (const auto& entry : settings->entries) {
            if (entry.kind != Http2Setting::Kind::InitialWindowSize) continue;
            const std::int64_t value = entry.value;
            // Existing streams move by the difference, which preserves what they have already
            // spent. If the initial window falls from 1000 to 400, a stream with 300 left goes to
            // -300 and must wait for increments. The connection window is not affected by this
            // setting.
            const std::int64_t delta = value - initial_stream_window_;
            initial_stream_window_ = value;
            for (auto& [id, window] : send_windows_) add_saturating(window, delta);
        }
        const auto ack = encode_http2_settings_frame({}, settings->stream_id, kHttp2FlagAck);
        if (auto r = co_await write_all(ack); !r) co_return r;
        co_return co_await flush();
    }
    if (auto* update = std::get_if<Http2WindowUpdateFrame>(&frame)) {
        if (update->stream_id == 0) {
            add_saturating(connection_window_, update->increment);
        } else {
            // Checked before send_window_entry, which would otherwise create the entry regardless
            // of the limit.
            if (auto r = check_peer_stream(send_windows_.contains(update->stream_id)); !r) co_return r;
            add_saturating(send_window_entry(update->stream_id), update->increment);
        }
        co_return DeviceResult<void>{};
    }
    if (std::holds_alternative<Http2HeadersFrame>(frame)) co_return DeviceResult<void>{};

    auto& data = std::get<Http2DataFrame>(frame);
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kLogTarget)) {
        veltrani::log::debug(kLogTarget, "Got data frame for " + std::to_string(data.stream_id) + " with " +
                                             std::to_string(data.payload.size()) + " bytes");
    }
    auto queue = receive_queues_.find(data.stream_id);
    if (queue == receive_queues_.end()) {
        if (auto r = check_peer_stream(false); !r) co_return r;
        veltrani::log::warn(kLogTarget, "Received message for stream ID " + std::to_string(data.stream_id) + " not in cache");
        queue = receive_queues_.try_emplace(data.stream_id).first;
    }
    // The subtraction cannot wrap, because this test keeps queued_bytes_ from exceeding the
    // maximum. It runs before the totals change, so refused data is not counted.
    if (data.payload.size() > kHttp2MaxQueuedBytes - queued_bytes_ || queued_payloads_ >= kHttp2MaxQueuedPayloads) {
        co_return veltrani::err(http2_unexpected("HTTP/2 received data exceeds what may wait unread"));
    }
    // Credit follows the flow-controlled length rather than the payload size, since HTTP/2 also
    // charges padding to the window.
    const std::size_t granted = data.flow_controlled_length;
    queued_bytes_ += data.payload.size();
    ++queued_payloads_;
    queue->second.push_back(std::move(data.payload));
    // HTTP/2 forbids a window update with an increment of zero.
    if (granted == 0) co_return DeviceResult<void>{};

    // Give the window back at once, on the connection and on the stream.
    const auto increment = static_cast<std::uint32_t>(granted);
    if (auto r = co_await write_all(encode_http2_window_update(0, increment)); !r) co_return r;
    if (auto r = co_await write_all(encode_http2_window_update(data.stream_id, increment)); !r) co_return r;
    co_return co_await flush();
}

asio::awaitable<DeviceResult<void>> open_http2_stream(Http2Client& client, std::uint32_t stream_id) {
    // The queue is registered before the headers go out, so a reply finds it and skips the limit
    // check and the warning in handle.
    client.receive_queues_.try_emplace(stream_id);
    const auto frame = encode_http2_headers_frame(stream_id);
    if (auto r = co_await client.write_all(frame); !r) co_return r;
    co_return co_await client.flush();
}

asio::awaitable<DeviceResult<void>> exchange_remote_xpc_frames(Http2Client& client, std::uint32_t stream_id,
                                                        std::vector<std::uint8_t> payload) {
    // An empty DATA frame uses no window, so it goes out without waiting. The loop below would
    // send nothing at all for an empty payload.
    if (payload.empty()) {
        if (auto r = co_await client.write_all(encode_http2_frame(stream_id, {})); !r) co_return r;
        co_return co_await client.flush();
    }
    const std::span<const std::uint8_t> all(payload);
    for (std::size_t offset = 0; offset < all.size(); offset += kHttp2MaxDataChunk) {
        const auto chunk = all.subspan(offset, std::min(kHttp2MaxDataChunk, all.size() - offset));
        const auto n = static_cast<std::int64_t>(chunk.size());
        // The connection window first: asking for the stream's window makes
        // its entry, which only a send that got this far should do.
        while (!(client.connection_window_ >= n && client.stream_send_window(stream_id) >= n)) {
            // Handling incoming frames is what raises the windows, so the sender reads while it
            // waits. DATA arriving meanwhile is queued for take_received, and a read error ends
            // the send with earlier chunks already written.
            if (auto r = co_await read_http2_frame(client); !r) co_return r;
        }
        if (auto r = co_await client.write_all(encode_http2_frame(stream_id, chunk)); !r) co_return r;
        client.connection_window_ -= n;
        client.send_window_entry(stream_id) -= n;
    }
    co_return co_await client.flush();
}

// Handles exactly one frame per call. Buffered bytes are parsed before the stream is read, because
// one read may deliver several frames and waiting for more could block with a complete frame at
// hand.
asio::awaitable<DeviceResult<void>> read_http2_frame(Http2Client& client) {
    for (;;) {
        VELTRANI_CO_TRY_ASSIGN(auto parsed, parse_http2_frame(client.read_buffer_));
        if (parsed.has_value()) {
            ParsedHttp2Frame frame = std::move(*parsed);
            // Removes just this frame: with 50 bytes buffered and a frame of 20, the remaining 30
            // stay for the next call. It happens before handle, so a failure there does not leave
            // the frame to be parsed twice.
            client.read_buffer_.erase(client.read_buffer_.begin(),
                                      client.read_buffer_.begin() + static_cast<std::ptrdiff_t>(frame.size));
            co_return co_await client.handle(std::move(frame.frame));
        }
        std::vector<std::uint8_t> scratch(kHttp2ReadChunk, 0);
        auto n = co_await client.stream_->read(scratch);
        if (!n) co_return veltrani::err(http2_socket(std::move(n).error()));
        // A read of zero bytes means end of stream. It is an error here even between frames, since
        // the caller is waiting for one.
        if (*n == 0) co_return veltrani::err(http2_unexpected("HTTP/2 connection closed by peer"));
        const std::size_t got = std::min(*n, scratch.size());
        client.read_buffer_.insert(client.read_buffer_.end(), scratch.begin(),
                                   scratch.begin() + static_cast<std::ptrdiff_t>(got));
    }
}

}  // namespace handlet
