// The two providers of the pairing control channel: the JSON socket (one
// RPPairing frame per envelope, on the cable's pairing service or the Wi-Fi
// pairing port) and RemoteXPC (one XPC message per envelope on stream 1).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "handlet/plist/value.hpp"
#include "handlet/rpairing/client.hpp"
#include "handlet/rpairing/envelope.hpp"
#include "handlet/stream/device_stream.hpp"
#include "handlet/xpc/object.hpp"
#include "handlet/xpc/remote_xpc.hpp"
#include "veltrani/json/json.hpp"

namespace handlet {

// Owns the stream but has no field for a key or a message counter, so the caller encrypts first
// and supplies each sequence number.
class JsonPairingSocket final : public RpPairingSocket {
public:
    // `stream` must not be null, because stream() dereferences it unchecked. Ownership moves in,
    // leaving the caller's pointer empty.
    explicit JsonPairingSocket(DeviceStreamPtr stream, std::string origin = "host")
        : stream_(std::move(stream)), origin_(std::move(origin)) {}

    // `event` is taken by value so that it lives in the coroutine frame; the socket itself is only
    // referenced and must outlive the awaited call.
    asio::awaitable<DeviceResult<void>> send_plain(PlistDictionary event, std::uint64_t sequence_number) override;
    asio::awaitable<DeviceResult<void>> send_encrypted(std::vector<std::uint8_t> ciphertext,
                                                       std::uint64_t sequence_number) override;
    asio::awaitable<DeviceResult<PlistValue>> receive() override;
    PlistValue serialize_bytes(std::span<const std::uint8_t> bytes) const override;
    std::optional<std::vector<std::uint8_t>> deserialize_bytes(PlistValue value) const override;

    // Borrowed, valid only while this object holds the stream. Bytes read through it are gone for
    // the next receive().
    DeviceStream& stream() { return *stream_; }

private:
    DeviceStreamPtr stream_;
    std::string origin_;
};

// Offers the same interface as the JSON socket, so pairing code written against RpPairingSocket
// runs over either one.
class XpcPairingSocket final : public RpPairingSocket {
public:
    explicit XpcPairingSocket(RemoteXpcClient client) : client_(std::move(client)) {}

    asio::awaitable<DeviceResult<void>> send_plain(PlistDictionary event, std::uint64_t sequence_number) override;
    asio::awaitable<DeviceResult<void>> send_encrypted(std::vector<std::uint8_t> ciphertext,
                                                       std::uint64_t sequence_number) override;
    asio::awaitable<DeviceResult<PlistValue>> receive() override;
    PlistValue serialize_bytes(std::span<const std::uint8_t> bytes) const override;
    std::optional<std::vector<std::uint8_t>> deserialize_bytes(PlistValue value) const override;

    // Refers to the member held by value, so the reference must not outlive this socket.
    RemoteXpcClient& client() { return client_; }

private:
    RemoteXpcClient client_;
};

}  // namespace handlet
