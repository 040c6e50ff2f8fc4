// HTTP/2 frame codec for the RemoteXPC subset.
#include "handlet/http2/frame.hpp"

#include "veltrani/utf8.hpp"

#include <cstdlib>
#include <string>

#include "http2_errors.hpp"

namespace handlet {
namespace {

std::uint32_t read_u24(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | std::uint32_t{p[2]};
}

std::uint32_t read_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::vector<std::uint8_t> frame_header(std::size_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                                       std::size_t reserve_payload) {
    // A length the 24-bit field cannot hold would desynchronise the whole
    // connection; no caller of ours builds one, so it is a broken invariant.
    if (length > kHttp2MaxFramePayload) std::abort();
    std::vector<std::uint8_t> out;
    out.reserve(kHttp2FrameHeaderSize + reserve_payload);
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.push_back(type);
    out.push_back(flags);
    put_u32(out, stream_id);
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
    if (bytes.size() < kHttp2FrameHeaderSize) return R(std::optional<ParsedHttp2Frame>{});
    const std::size_t length = read_u24(bytes.data());
    if (bytes.size() - kHttp2FrameHeaderSize < length) return R(std::optional<ParsedHttp2Frame>{});
    const std::uint8_t type = bytes[3];
    const std::uint8_t flags = bytes[4];
    const std::uint32_t stream_id = read_u32(bytes.data() + 5);
    const auto payload = bytes.subspan(kHttp2FrameHeaderSize, length);
    const std::size_t size = kHttp2FrameHeaderSize + length;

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
                data = payload.subspan(1, payload.size() - 1 - payload[0]);
            }
            return frame(Http2DataFrame{stream_id, std::vector<std::uint8_t>(data.begin(), data.end()), length});
        }
        case kHttp2FrameHeaders:
            return frame(Http2HeadersFrame{stream_id});
        case kHttp2FrameRstStream:
            return veltrani::err(http2_stream_reset());
        case kHttp2FrameSettings: {
            Http2SettingsFrame settings{stream_id, flags, {}};
            settings.entries.reserve(length / 6);
            for (std::size_t off = 0; off + 6 <= length; off += 6) {
                const std::uint16_t id = static_cast<std::uint16_t>((payload[off] << 8) | payload[off + 1]);
                const std::uint32_t value = read_u32(payload.data() + off + 2);
                if (id == 3) {
                    settings.entries.push_back(Http2Setting::max_concurrent_streams(value));
                } else if (id == 4) {
                    settings.entries.push_back(Http2Setting::initial_window_size(value));
                } else {
                    return veltrani::err(http2_unknown_setting(id));
                }
            }
            return frame(std::move(settings));
        }
        case kHttp2FrameGoAway: {
            if (length < 8) return veltrani::err(http2_go_away("<MISSING>"));
            return veltrani::err(http2_go_away(decode_utf8_lossy(payload.subspan(8))));
        }
        case kHttp2FrameWindowUpdate:
            if (length != 4) return veltrani::err(http2_unexpected("HTTP/2 window update frame body was not 4 bytes"));
            return frame(Http2WindowUpdateFrame{stream_id, read_u32(payload.data())});
        default:
            // PRIORITY, PUSH_PROMISE, PING, CONTINUATION and anything newer.
            return veltrani::err(http2_unknown_frame(type));
    }
}

std::vector<std::uint8_t> encode_http2_frame(std::uint32_t stream_id, std::span<const std::uint8_t> payload) {
    auto out = frame_header(payload.size(), kHttp2FrameData, 0, stream_id, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> encode_http2_headers_frame(std::uint32_t stream_id) {
    return frame_header(0, kHttp2FrameHeaders, kHttp2FlagEndHeaders, stream_id, 0);
}

std::array<std::uint8_t, 6> encode_http2_setting(const Http2Setting& setting) {
    const std::uint16_t id = setting.identifier();
    const std::uint32_t v = setting.value;
    return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),      static_cast<std::uint8_t>(v >> 24),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::vector<std::uint8_t> encode_http2_settings_frame(std::span<const Http2Setting> entries, std::uint32_t stream_id,
                                                      std::uint8_t flags) {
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
    put_u32(out, increment);
    return out;
}

}  // namespace handlet
