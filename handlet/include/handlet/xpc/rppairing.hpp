// The RPPairing frame of the remote-pairing control channel on a plain byte
// stream: the 9 bytes "RPPairing", the body length as 16-bit big-endian, and
// the body, one JSON value as compact UTF-8 text with the members of every
// object sorted by key byte for byte.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/stream/device_stream.hpp"
#include "veltrani/json/json.hpp"

namespace handlet {

inline constexpr std::string_view kRpPairingMagic = "RPPairing";
inline constexpr std::size_t kRpPairingHeaderSize = 11;
inline constexpr std::size_t kRpPairingMaxBody = 0xFFFF;

// The whole frame for `message`. A body over 65535 bytes cannot be announced
// and fails with Json before anything is written.
DeviceResult<std::vector<std::uint8_t>> encode_rppairing_frame(const veltrani::json::Value& message);

// Writes one frame whole (repeating partial writes) and flushes once.
// Failures: Json (body too long, nothing written), Socket (a write error, a
// write that takes 0 bytes, or a flush error).
asio::awaitable<DeviceResult<void>> send_rppairing_frame(DeviceStream& stream, veltrani::json::Value message);

// Reads one frame and gives its body bytes. Fails with Socket (read error, or
// "early eof" when the stream ends inside the frame) or UnexpectedResponse
// when the first 9 bytes are not "RPPairing".
asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> read_rppairing_frame(DeviceStream& stream);

// A received body as one JSON value; Json when it is not one.
DeviceResult<veltrani::json::Value> parse_rppairing_body(std::span<const std::uint8_t> body);

}  // namespace handlet
