// The HTTP/2 frames that carry RemoteXPC: a small subset, encoded and parsed
// as pure functions over byte spans. SETTINGS, WINDOW_UPDATE, HEADERS and DATA
// parse into values; RST_STREAM and GOAWAY are failures; every other type is
// refused. There is no header compression: HEADERS frames we send are empty,
// and the header block of one we receive is skipped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "handlet/error.hpp"
#include "veltrani/result.hpp"

namespace handlet {

inline constexpr std::size_t kHttp2FrameHeaderSize = 9;
// The largest payload the 24-bit length field can describe.
inline constexpr std::size_t kHttp2MaxFramePayload = 0xFFFFFF;

// Frame types on the wire.
inline constexpr std::uint8_t kHttp2FrameData = 0;
inline constexpr std::uint8_t kHttp2FrameHeaders = 1;
inline constexpr std::uint8_t kHttp2FramePriority = 2;
inline constexpr std::uint8_t kHttp2FrameRstStream = 3;
inline constexpr std::uint8_t kHttp2FrameSettings = 4;
inline constexpr std::uint8_t kHttp2FramePushPromise = 5;
inline constexpr std::uint8_t kHttp2FramePing = 6;
inline constexpr std::uint8_t kHttp2FrameGoAway = 7;
inline constexpr std::uint8_t kHttp2FrameWindowUpdate = 8;

inline constexpr std::uint8_t kHttp2FlagAck = 0x1;          // SETTINGS
inline constexpr std::uint8_t kHttp2FlagEndHeaders = 0x4;   // HEADERS
inline constexpr std::uint8_t kHttp2FlagPadded = 0x8;       // DATA

// One SETTINGS entry; only the two identifiers RemoteXPC uses are known.
struct Http2Setting {
    enum class Kind : std::uint8_t {
        MaxConcurrentStreams,  // identifier 3
        InitialWindowSize,     // identifier 4
    };
    Kind kind = Kind::MaxConcurrentStreams;
    std::uint32_t value = 0;

    static Http2Setting max_concurrent_streams(std::uint32_t v) { return {Kind::MaxConcurrentStreams, v}; }
    static Http2Setting initial_window_size(std::uint32_t v) { return {Kind::InitialWindowSize, v}; }
    std::uint16_t identifier() const { return kind == Kind::InitialWindowSize ? 4 : 3; }
    bool operator==(const Http2Setting&) const = default;
};

struct Http2SettingsFrame {
    std::uint32_t stream_id = 0;
    std::uint8_t flags = 0;
    std::vector<Http2Setting> entries;  // wire order
    bool operator==(const Http2SettingsFrame&) const = default;
};

struct Http2WindowUpdateFrame {
    std::uint32_t stream_id = 0;
    std::uint32_t increment = 0;  // all 32 bits as received
    bool operator==(const Http2WindowUpdateFrame&) const = default;
};

struct Http2HeadersFrame {
    std::uint32_t stream_id = 0;
    bool operator==(const Http2HeadersFrame&) const = default;
};

struct Http2DataFrame {
    std::uint32_t stream_id = 0;
    std::vector<std::uint8_t> payload;  // the stream's bytes, padding removed
    // The frame's whole payload length, padding included: what it costs the
    // receiver's flow-control window.
    std::size_t flow_controlled_length = 0;
    bool operator==(const Http2DataFrame&) const = default;
};

// A received frame that parsed without failure. The stream identifier keeps
// all 32 bits, the reserved bit included.
using Http2Frame = std::variant<Http2SettingsFrame, Http2WindowUpdateFrame, Http2HeadersFrame, Http2DataFrame>;

struct ParsedHttp2Frame {
    Http2Frame frame;
    std::size_t size = 0;  // bytes taken from the buffer: 9 + payload length
};

// Parses the frame at the front of `bytes`. Gives nullopt while the bytes do
// not yet hold a whole frame. Never changes or keeps the input.
veltrani::Result<std::optional<ParsedHttp2Frame>, DeviceError> parse_http2_frame(std::span<const std::uint8_t> bytes);

// A DATA frame (flags 0) carrying `payload`. The payload must fit the 24-bit
// length field; our callers cut data into chunks of at most 16384 bytes.
std::vector<std::uint8_t> encode_http2_frame(std::uint32_t stream_id, std::span<const std::uint8_t> payload);
// An empty HEADERS frame with END_HEADERS: how a stream is opened.
std::vector<std::uint8_t> encode_http2_headers_frame(std::uint32_t stream_id);
std::vector<std::uint8_t> encode_http2_settings_frame(std::span<const Http2Setting> entries, std::uint32_t stream_id, std::uint8_t flags);
std::array<std::uint8_t, 6> encode_http2_setting(const Http2Setting& setting);
std::vector<std::uint8_t> encode_http2_window_update(std::uint32_t stream_id, std::uint32_t increment);

}  // namespace handlet
