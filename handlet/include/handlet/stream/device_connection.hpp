// The one channel to one service on one phone: its byte stream, the client
// label that requests carry, and the length-framed property-list messages
// (4-byte big-endian length, then the body) every service protocol uses.
// Each operation needs exclusive use of the connection while it runs; an
// operation abandoned halfway leaves the framing where it stopped.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/plist/pairing_file.hpp"
#include "handlet/plist/value.hpp"
#include "handlet/stream/device_stream.hpp"

namespace handlet {

// Largest framed property list accepted from a device; a longer announced
// body fails with UnexpectedResponse before anything is allocated.
inline constexpr std::uint32_t kMaxDevicePlistFrame = 16u * 1024u * 1024u;

// Raw writes go out in pieces of this size.
inline constexpr std::size_t kRawWritePiece = 65536;

struct DeviceConnection {
    std::string label;                // "Label" of the requests made on it
    std::optional<std::string> udid;  // carried for the layers above
    DeviceStreamPtr stream;           // none: no established connection

    DeviceConnection() = default;
    DeviceConnection(DeviceStreamPtr s, std::string l, std::optional<std::string> u = std::nullopt)
        : label(std::move(l)), udid(std::move(u)), stream(std::move(s)) {}
    DeviceConnection(DeviceConnection&&) noexcept = default;
    DeviceConnection& operator=(DeviceConnection&&) noexcept = default;

    bool has_stream() const { return stream != nullptr; }
};

// Sends one message as an XML property list. NoEstablishedConnection, Plist
// (not writable as XML), Utf8, Socket.
asio::awaitable<DeviceResult<void>> send_device_plist(DeviceConnection& conn, PlistValue message);

// Reads one message, which must be one dictionary, and applies the
// error-reply rule (device_reply_error). NoEstablishedConnection, Socket,
// UnexpectedResponse (frame too long), Plist, or the reply's error kind.
asio::awaitable<DeviceResult<PlistDictionary>> read_device_plist(DeviceConnection& conn);

// Reads exactly `count` raw bytes (count 0 gives an empty string at once).
asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> read_device_bytes(DeviceConnection& conn,
                                                                          std::size_t count);

// Switches the connection to TLS with the pairing record; a connection that
// carries the device's udid offers the session of the device's last one made
// with the same record. Any failure ends
// the connection (it is left without stream, so nothing more is written in
// clear to a device that expects TLS): the configuration's error (Tls,
// PemParseFailed, TlsBuilderFailed) or Socket with the handshake's failure.
asio::awaitable<DeviceResult<void>> start_device_tls(DeviceConnection& conn, PairingFile pairing,
                                                     bool legacy);

// Writes bytes unframed in pieces of kRawWritePiece, then flushes.
asio::awaitable<DeviceResult<void>> send_raw_bytes(DeviceConnection& conn, ByteSpan bytes);

// The check-in a service reached through the tunnel expects first:
// RSDCheckin, then the device's "RSDCheckin" and "StartService" replies.
asio::awaitable<DeviceResult<void>> rsd_checkin(DeviceConnection& conn);

// Takes the stream out of the connection (none when it has none); the label
// and udid go with the connection.
DeviceStreamPtr take_device_socket(DeviceConnection&& conn);

// The error-reply rule on its own: none when the reply holds no "Error".
std::optional<DeviceError> device_reply_error(const PlistDictionary& reply);

// A copy of `value` fit for a debug log: the values of private keys, the
// escrow bag and "PairRecordData" are replaced by "<withheld>".
PlistValue redact_plist_secrets(const PlistValue& value);

// Request building helpers.
void insert_plist_entry_for_key(PlistDictionary& dict, std::string key, PlistValue value);
void insert_plist_entry(PlistDictionary& dict, std::string_view key, PlistValue value);
void insert_plist_flag(PlistDictionary& dict, std::string_view key, bool flag);
void insert_plist_integer(PlistDictionary& dict, std::string_view key, std::uint64_t value);
// 8 bytes per value, little-endian, in order.
std::vector<std::uint8_t> pack_u64_values(std::span<const std::uint64_t> values);

}  // namespace handlet
