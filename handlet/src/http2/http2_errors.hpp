// The failures of the HTTP/2 layer, in one place.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "handlet/error.hpp"
#include "handlet/io_error.hpp"

namespace handlet {

inline DeviceError http2_socket(IoError e) { return DeviceError::socket(std::move(e)); }
inline DeviceError http2_unexpected(std::string text) { return DeviceError::unexpected_response(std::move(text)); }
inline DeviceError http2_unknown_frame(std::uint8_t type) { return DeviceError::xpc(XpcError::unknown_frame(type)); }
inline DeviceError http2_unknown_setting(std::uint16_t id) { return DeviceError::xpc(XpcError::unknown_http_setting(id)); }
inline DeviceError http2_stream_reset() { return DeviceError::xpc(XpcError::http_stream_reset()); }
inline DeviceError http2_go_away(std::string text) { return DeviceError::xpc(XpcError::http_go_away(std::move(text))); }

// UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace handlet
