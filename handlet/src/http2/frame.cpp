// HTTP/2 frame codec for the RemoteXPC subset.
#include "handlet/http2/frame.hpp"

#include "veltrani/bytes.hpp"
#include "veltrani/utf8.hpp"

#include <cstdlib>
#include <string>

#include "http2_errors.hpp"

namespace handlet {
namespace {

// Writes the header alone: three bytes of length, the type, the flags and four bytes of stream id.
// The caller must then append exactly length payload bytes, or the peer reads the next frame from
// the wrong place. reserve_payload sizes the allocation so that this append need not reallocate.
std::vector<std::uint8_t> frame_header(std::size_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                                       std::size_t reserve_payload) {
    // A length the 24-bit field cannot hold would desynchronise the whole
    // connection; no caller of ours builds one, so it is a broken invariant.
    if (length > kHttp2MaxFramePayload) std::abort();
    std::vector<std::uint8_t> out;
    out.reserve(kHttp2FrameHeaderSize + reserve_payload);
    veltrani::ByteWriter w(out);
    w.write_be(length, 3);
    w.write_u8(type);
    w.write_u8(flags);
    w.write_be32(stream_id);
    return out;
}

}  // namespace

// Decodes UTF-8, replacing each maximal ill-formed subpart by U+FFFD (the
// usual "replace" practice), so the peer's debug text is always printable.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
    return veltrani::utf8::lossy(bytes);
}

veltrani::Result<std::optional<ParsedHttp2Frame>, DeviceError> parse_http2_frame(std::span<const std::uint8_t> bytes) {
    using R = veltrani::Result<std::optional<ParsedHttp2Frame>, DeviceError>;
    // An incomplete header is no error. The empty optional tells the caller to keep its bytes and
    // try again with more, while an error means the input can never become an acceptable frame.
    if (bytes.size() < kHttp2FrameHeaderSize) return R(std::optional<ParsedHttp2Frame>{});
    const std::size_t length = veltrani::load_be(bytes.data(), 3);
    // The check above keeps this subtraction from wrapping. With 15 bytes in hand and a length of
    // 10, only 6 payload bytes have arrived, so the frame is still incomplete.
    if (bytes.size() - kHttp2FrameHeaderSize < length) return R(std::optional<ParsedHttp2Frame>{});
    const std::uint8_t type = bytes[3];
    const std::uint8_t flags = bytes[4];
    const std::uint32_t stream_id = veltrani::load_be32(bytes.data() + 5);
    const auto payload = bytes.subspan(kHttp2FrameHeaderSize, length);
    const std::size_t size = kHttp2FrameHeaderSize + length;

    // The size handed back covers header and payload, which is how many bytes the caller has to
    // drop to reach the next frame.
    auto frame = [size](Http2Frame f) { return R(std::optional<ParsedHttp2Frame>(ParsedHttp2Frame{std::move(f), size})); };

    switch (type) {
        case kHttp2FrameData: {
            auto data = payload;
            if (flags & kHttp2FlagPadded) {
                // Pad length byte, data, then that many padding bytes; padding
                // that does not fit inside the payload is malformed.
                if (payload.empty() || std::size_t{payload[0]} >= payload.size()) {
                    return veltrani::err(http2_unexpected("HTTP/2 data frame padding exceeds its payload"));
                }
                // A 10-byte payload that starts with 3 holds 10 - 1 - 3 = 6 data bytes from offset
                // 1. The largest pad length the check lets through, 9 here, leaves no data and
                // does not wrap.
                data = payload.subspan(1, payload.size() - 1 - payload[0]);
            }
            // The third field is the whole payload length, padding included, because HTTP/2 flow
            // control charges the window for padding as well.
            return frame(Http2DataFrame{stream_id, std::vector<std::uint8_t>(data.begin(), data.end()), length});
        }
        case kHttp2FrameHeaders:
            // The header block is neither decoded nor kept; the stream id is all that survives.
            return frame(Http2HeadersFrame{stream_id});
        case kHttp2FrameRstStream:
            return veltrani::err(http2_stream_reset());
        case kHttp2FrameSettings: {
            Http2SettingsFrame settings{stream_id, flags, {}};
            settings.entries.reserve(length / 6);
            // Whole entries only: a trailing partial one is ignored.
            veltrani::ByteReader entries(payload);
            // One test for six bytes covers both reads below, so neither dereference can meet an
            // empty optional. A 14-byte payload gives two entries and leaves two bytes unread.
            while (entries.has(6)) {
                const std::uint16_t id = *entries.read_be16();
                const std::uint32_t value = *entries.read_be32();
                if (id == 3) {
                    settings.entries.push_back(Http2Setting::max_concurrent_streams(value));
                } else if (id == 4) {
                    settings.entries.push_back(Http2Setting::initial_window_size(value));
                } else {
                    // One unknown identifier fails the whole frame, and the entries already read
                    // are dropped with it.
                    return veltrani::err(http2_unknown_setting(id));
                }
            }
            return frame(std::move(settings));
        }
        case kHttp2FrameGoAway: {
            // Eight bytes of last stream id and error code come before the debug text. A payload
            // of exactly eight is valid and gives an empty text, not the marker.
            if (length < 8) return veltrani::err(http2_go_away("<MISSING>"));
            return veltrani::err(http2_go_away(decode_utf8_lossy(payload.subspan(8))));
        }
        case kHttp2FrameWindowUpdate:
            if (length != 4) return veltrani::err(http2_unexpected("HTTP/2 window update frame body was not 4 bytes"));
            return frame(Http2WindowUpdateFrame{stream_id, veltrani::load_be32(payload.data())});
        default:
            // PRIORITY, PUSH_PROMISE, PING, CONTINUATION and anything newer.
            return veltrani::err(http2_unknown_frame(type));
    }
}

// The payload must fit in one frame: an oversized one aborts the process in frame_header, so
// splitting is up to the caller. The flags are zero, so the frame neither claims padding nor ends
// the stream.
std::vector<std::uint8_t> encode_http2_frame(std::uint32_t stream_id, std::span<const std::uint8_t> payload) {
    auto out = frame_header(payload.size(), kHttp2FrameData, 0, stream_id, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The header block is empty, and the end-of-headers flag tells the peer that no continuation
// follows.
std::vector<std::uint8_t> encode_http2_headers_frame(std::uint32_t stream_id) {
    return frame_header(0, kHttp2FrameHeaders, kHttp2FlagEndHeaders, stream_id, 0);
}

std::array<std::uint8_t, 6> encode_http2_setting(const Http2Setting& setting) {
    std::array<std::uint8_t, 6> out{};
    veltrani::store_be16(out.data(), setting.identifier());
    veltrani::store_be32(out.data() + 2, setting.value);
    return out;
}

std::vector<std::uint8_t> encode_http2_settings_frame(std::span<const Http2Setting> entries, std::uint32_t stream_id,
                                                      std::uint8_t flags) {
    // Each entry takes six bytes, so three entries announce 18. An empty span gives a bare header,
    // the form a settings acknowledgement takes.
    const std::size_t length = entries.size() * 6;
    auto out = frame_header(length, kHttp2FrameSettings, flags, stream_id, length);
    for (const auto& e : entries) {
        const auto b = encode_http2_setting(e);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

std::vector<std::uint8_t> encode_http2_window_update(std::uint32_t stream_id, std::uint32_t increment) {
    auto out = frame_header(4, kHttp2FrameWindowUpdate, 0, stream_id, 4);
    veltrani::ByteWriter(out).write_be32(increment);
    return out;
}

}  // namespace handlet
