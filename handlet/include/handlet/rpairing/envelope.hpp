// The control channel's envelopes as values, and what received ones carry:
// plain functions, checkable without a peer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/plist/value.hpp"
#include "handlet/xpc/object.hpp"
#include "veltrani/json/json.hpp"

namespace handlet {

inline constexpr std::string_view kControlEnvelopeTypeName = "RemotePairing.ControlChannelMessageEnvelope";

// {message: {plain: {_0: event}}, originatedBy, sequenceNumber}. Fails with
// Json when the event has no JSON form (data, dates).
DeviceResult<veltrani::json::Value> build_plain_envelope_json(const PlistDictionary& event, std::string_view origin,
                                                              std::uint64_t sequence_number);
// {message: {streamEncrypted: {_0: base64 of the bytes}}, originatedBy, sequenceNumber}.
veltrani::json::Value build_encrypted_envelope(std::span<const std::uint8_t> ciphertext, std::string_view origin,
                                               std::uint64_t sequence_number);

// What a received RPPairing body carries: message.plain._0 as a value, or the
// whole envelope when there is none (an encrypted reply). Json when the body
// is not one JSON document or holds a null.
DeviceResult<PlistValue> rppairing_payload(std::span<const std::uint8_t> body);

// {mangledTypeName, value: {message: {plain: {_0: event}}, originatedBy: "host",
// sequenceNumber: UInt64}}.
DeviceResult<XPCObject> build_plain_envelope_xpc(PlistDictionary event, std::uint64_t sequence_number);
XPCObject build_encrypted_envelope_xpc(std::vector<std::uint8_t> ciphertext, std::uint64_t sequence_number);

// value.message.plain._0 of a received XPC body, or the whole value; fails
// with UnexpectedResponse "missing value field in RemoteXPC message".
DeviceResult<PlistValue> xpc_envelope_payload(const XPCObject& body);

// The bytes a received value carries. JSON sockets: only a text of canonical
// standard base64. RemoteXPC: only a data value (anything else is logged).
std::optional<std::vector<std::uint8_t>> json_value_to_bytes(const PlistValue& value);
std::optional<std::vector<std::uint8_t>> xpc_value_to_bytes(const PlistValue& value);

}  // namespace handlet
