// RPPairing frames: "RPPairing", a 16-bit big-endian body length, JSON text.
#include "handlet/xpc/rppairing.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "veltrani/bytes.hpp"

namespace handlet {
namespace {

namespace json = veltrani::json;

}  // namespace

// Builds a frame in memory, so that an oversized message fails before anything is sent. The body
// {"a":1} has 7 bytes, giving the magic, the length bytes 00 07 and then the text.
// send_rppairing_frame writes the result, and read_rppairing_frame takes the same layout apart.
DeviceResult<std::vector<std::uint8_t>> encode_rppairing_frame(const json::Value& message) {
    const std::string body = json::to_json(message, json::Layout::Compact);
    // The length field cannot announce more; a truncated announcement would
    // desynchronise the channel for good.
    if (body.size() > kRpPairingMaxBody) {
        return veltrani::err(DeviceError::json("message of " + std::to_string(body.size()) +
                                               " bytes does not fit an RPPairing frame (at most 65535)"));
    }
    std::vector<std::uint8_t> frame;
    frame.reserve(kRpPairingHeaderSize + body.size());
    veltrani::ByteWriter w(frame);
    w.write_bytes(kRpPairingMagic);
    // The size check above ensures that this cast loses no bits.
    w.write_be16(static_cast<std::uint16_t>(body.size()));
    w.write_bytes(body);
    return frame;
}

// The message is taken by value, so it lives in the coroutine's frame across suspensions. The
// stream is a reference and must outlive the operation.
asio::awaitable<DeviceResult<void>> send_rppairing_frame(DeviceStream& stream, json::Value message) {
    VELTRANI_CO_TRY_ASSIGN(auto frame, encode_rppairing_frame(message));
    if (auto r = co_await write_all(stream, frame); !r) co_return veltrani::err(DeviceError::socket(std::move(r).error()));
    // The flush pushes out what the stream may still be holding back; without it the peer could
    // wait for the end of the frame.
    auto flushed = co_await stream.flush();
    if (!flushed) co_return veltrani::err(DeviceError::socket(std::move(flushed).error()));
    co_return DeviceResult<void>{};
}

asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> read_rppairing_frame(DeviceStream& stream) {
    std::uint8_t header[kRpPairingHeaderSize];
    if (auto r = co_await read_exact(stream, MutableByteSpan(header, sizeof header)); !r) {
        co_return veltrani::err(DeviceError::socket(std::move(r).error()));
    }
    // Checked before the length is used, since after a wrong magic those two bytes mean nothing.
    // The header has been consumed by then.
    if (std::memcmp(header, kRpPairingMagic.data(), kRpPairingMagic.size()) != 0) {
        co_return veltrani::err(DeviceError::unexpected_response("RPPairing frame magic is invalid"));
    }
    const std::size_t length = veltrani::load_be16(header + kRpPairingMagic.size());
    // Sixteen bits limit this allocation to 65535 bytes whatever the peer announces.
    std::vector<std::uint8_t> body(length);
    if (auto r = co_await read_exact(stream, body); !r) co_return veltrani::err(DeviceError::socket(std::move(r).error()));
    co_return body;
}

// Kept apart from reading, so a body with bad JSON has already been taken whole from the stream.
// The parser works on a view of the body, without a copy made here.
DeviceResult<json::Value> parse_rppairing_body(std::span<const std::uint8_t> body) {
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!value) return veltrani::err(DeviceError::json(value.error().to_string()));
    return std::move(value).value();
}

}  // namespace handlet
