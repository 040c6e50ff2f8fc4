/*
 * Wraps pairing messages in a control envelope, sends them over one of two transports, and unwraps
 * what comes back. Outgoing events arrive as property lists and become JSON for JsonPairingSocket
 * or XPC objects for XpcPairingSocket; ciphertext takes the same envelope under a different key.
 * Both receive() methods turn the body back into a property list and strip the envelope from a
 * plain event. The caller supplies the sequence number for each send, as neither socket counts
 * messages here. serialize_bytes and deserialize_bytes hide how each transport carries raw bytes.
 */
#include "handlet/rpairing/socket.hpp"

#include <string>
#include <utility>

#include "handlet/rpairing/base64.hpp"
#include "handlet/rpairing/json_value.hpp"
#include "handlet/xpc/rppairing.hpp"
#include "veltrani/log.hpp"
#include "veltrani/utf8.hpp"

namespace handlet {
namespace {

namespace json = veltrani::json;

constexpr std::string_view kSocketTarget = "handlet::remote_pairing::socket";
// Every control message is marked as wanting an answer: the phone answers
// only those on this form.
constexpr std::uint32_t kControlMessageFlags = kXpcFlagAlwaysSet | kXpcFlagData | kXpcFlagWantingReply;

json::Value one_entry(std::string key, json::Value value) {
    json::Value::Object object;
    object.emplace(std::move(key), std::move(value));
    return json::Value(std::move(object));
}

// A plain event with number 3 becomes {"message": {"plain": {"_0": event}}, "originatedBy":
// origin, "sequenceNumber": 3}. The message argument already holds the two inner levels, built by
// nesting one_entry.
json::Value envelope_json(json::Value message, std::string_view origin, std::uint64_t sequence_number) {
    json::Value::Object envelope;
    envelope.emplace("message", std::move(message));
    envelope.emplace("originatedBy", json::Value(origin));
    envelope.emplace("sequenceNumber", json::Value(sequence_number));
    return json::Value(std::move(envelope));
}

// Carries the same three fields as the JSON envelope, but under "value" and beside a type name;
// xpc_envelope_payload looks under that same key when reading. The originator is fixed to "host"
// here, whereas the JSON form takes it from its caller.
XPCObject envelope_xpc(XPCObject message, std::uint64_t sequence_number) {
    XpcDictionary value;
    value.insert("message", std::move(message));
    value.insert("originatedBy", XPCObject::string("host"));
    value.insert("sequenceNumber", XPCObject::uint64(sequence_number));
    XpcDictionary wrapped;
    wrapped.insert("mangledTypeName", XPCObject::string(std::string(kControlEnvelopeTypeName)));
    wrapped.insert("value", XPCObject(std::move(value)));
    return XPCObject(std::move(wrapped));
}

XPCObject one_entry_xpc(std::string key, XPCObject value) {
    XpcDictionary d;
    d.insert(std::move(key), std::move(value));
    return XPCObject(std::move(d));
}

// message.plain._0 when the whole path exists, else none.
const PlistValue* plain_event(const PlistValue& envelope) {
    // Each lookup runs once the one before it has succeeded, so a missing key at any level ends as
    // null. The result points into envelope and must not outlive it.
    const PlistValue* v = get_plist_dictionary_key(envelope, "message");
    if (v) v = get_plist_dictionary_key(*v, "plain");
    if (v) v = get_plist_dictionary_key(*v, "_0");
    return v;
}

}  // namespace

DeviceResult<json::Value> build_plain_envelope_json(const PlistDictionary& event, std::string_view origin,
                                                    std::uint64_t sequence_number) {
    // An event that cannot be expressed as JSON ends the call here, before any envelope exists.
    VELTRANI_TRY_ASSIGN(auto as_json, plist_to_json(PlistValue(event)));
    return envelope_json(one_entry("plain", one_entry("_0", std::move(as_json))), origin, sequence_number);
}

// JSON has no byte type, so the ciphertext travels as base64 text: the bytes 01 02 03 become
// "AQID" under message.streamEncrypted._0.
json::Value build_encrypted_envelope(std::span<const std::uint8_t> ciphertext, std::string_view origin,
                                     std::uint64_t sequence_number) {
    return envelope_json(one_entry("streamEncrypted", one_entry("_0", json::Value(base64_encode_standard(ciphertext)))),
                         origin, sequence_number);
}

// An encrypted message has no message.plain._0, so for it the whole envelope is returned and the
// caller has to find the ciphertext inside. The event is returned as a copy because the pointer
// refers to the local envelope.
DeviceResult<PlistValue> rppairing_payload(std::span<const std::uint8_t> body) {
    VELTRANI_TRY_ASSIGN(auto document, parse_rppairing_body(body));
    VELTRANI_TRY_ASSIGN(auto envelope, json_to_plist(document));
    if (const PlistValue* event = plain_event(envelope)) return *event;
    return envelope;
}

DeviceResult<XPCObject> build_plain_envelope_xpc(PlistDictionary event, std::uint64_t sequence_number) {
    VELTRANI_TRY_ASSIGN(auto as_xpc, convert_plist_to_xpc(PlistValue(std::move(event))));
    return envelope_xpc(one_entry_xpc("plain", one_entry_xpc("_0", std::move(as_xpc))), sequence_number);
}

XPCObject build_encrypted_envelope_xpc(std::vector<std::uint8_t> ciphertext, std::uint64_t sequence_number) {
    return envelope_xpc(one_entry_xpc("streamEncrypted", one_entry_xpc("_0", XPCObject::data(std::move(ciphertext)))),
                        sequence_number);
}

DeviceResult<PlistValue> xpc_envelope_payload(const XPCObject& body) {
    // Both pointers below refer into converted, so it has to stay alive until the return
    // statements have copied the payload out.
    const PlistValue converted = convert_xpc_to_plist(body);
    const PlistValue* value = get_plist_dictionary_key(converted, "value");
    if (!value) return veltrani::err(DeviceError::unexpected_response("missing value field in RemoteXPC message"));
    if (const PlistValue* event = plain_event(*value)) return *event;
    return *value;
}

// ---------------------------------------------------------------- JSON socket

asio::awaitable<DeviceResult<void>> JsonPairingSocket::send_plain(PlistDictionary event,
                                                                  std::uint64_t sequence_number) {
    // Conversion comes before the stream is touched, so an event that fails to convert writes
    // nothing to the peer.
    VELTRANI_CO_TRY_ASSIGN(auto envelope, build_plain_envelope_json(event, origin_, sequence_number));
    co_return co_await send_rppairing_frame(*stream_, std::move(envelope));
}

asio::awaitable<DeviceResult<void>> JsonPairingSocket::send_encrypted(std::vector<std::uint8_t> ciphertext,
                                                                      std::uint64_t sequence_number) {
    co_return co_await send_rppairing_frame(*stream_, build_encrypted_envelope(ciphertext, origin_, sequence_number));
}

asio::awaitable<DeviceResult<PlistValue>> JsonPairingSocket::receive() {
    VELTRANI_CO_TRY_ASSIGN(auto body, co_await read_rppairing_frame(*stream_));
    veltrani::log::debug(kSocketTarget, "recv_rppairing: " + std::to_string(body.size()) + " json bytes");
    // Building this text copies the whole body, hence the level test first. The conversion is
    // lossy because the body has not been parsed yet and may not be valid UTF-8.
    if (veltrani::log::enabled(veltrani::log::Level::Trace, kSocketTarget)) {
        veltrani::log::trace(kSocketTarget, "recv_rppairing payload: " + veltrani::utf8::lossy(body));
    }
    co_return rppairing_payload(body);
}

PlistValue JsonPairingSocket::serialize_bytes(std::span<const std::uint8_t> bytes) const {
    return PlistValue(base64_encode_standard(bytes));
}

std::optional<std::vector<std::uint8_t>> JsonPairingSocket::deserialize_bytes(PlistValue value) const {
    return json_value_to_bytes(value);
}

// ---------------------------------------------------------------- RemoteXPC

asio::awaitable<DeviceResult<void>> XpcPairingSocket::send_plain(PlistDictionary event,
                                                                 std::uint64_t sequence_number) {
    VELTRANI_CO_TRY_ASSIGN(auto envelope, build_plain_envelope_xpc(std::move(event), sequence_number));
    // Formatting has to happen before the send below moves the envelope away, and its cost is paid
    // just when Debug is on.
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kSocketTarget)) {
        veltrani::log::debug(kSocketTarget, "Sending XPC: " + format_xpc_object(envelope));
    }
    co_return co_await send_xpc_message(client_, kControlMessageFlags, std::move(envelope));
}

asio::awaitable<DeviceResult<void>> XpcPairingSocket::send_encrypted(std::vector<std::uint8_t> ciphertext,
                                                                     std::uint64_t sequence_number) {
    co_return co_await send_xpc_message(client_, kControlMessageFlags,
                                        build_encrypted_envelope_xpc(std::move(ciphertext), sequence_number));
}

asio::awaitable<DeviceResult<PlistValue>> XpcPairingSocket::receive() {
    VELTRANI_CO_TRY_ASSIGN(auto body, co_await client_.receive());
    co_return xpc_envelope_payload(body);
}

// XPC has a data type of its own, so the bytes go in without base64, and the matching
// deserialize_bytes expects data rather than a string.
PlistValue XpcPairingSocket::serialize_bytes(std::span<const std::uint8_t> bytes) const {
    return PlistValue::data(bytes);
}

std::optional<std::vector<std::uint8_t>> XpcPairingSocket::deserialize_bytes(PlistValue value) const {
    return xpc_value_to_bytes(value);
}

// Reverses JsonPairingSocket::serialize_bytes. A value that is not a string gives none without a
// log line, unlike the XPC counterpart.
std::optional<std::vector<std::uint8_t>> json_value_to_bytes(const PlistValue& value) {
    const std::string* text = value.as_string();
    if (!text) return std::nullopt;
    return base64_decode_strict(*text);
}

// Reverses XpcPairingSocket::serialize_bytes. A base64 string is refused here, since this
// transport does not use that form.
std::optional<std::vector<std::uint8_t>> xpc_value_to_bytes(const PlistValue& value) {
    const PlistData* data = value.as_data();
    if (!data) {
        veltrani::log::warn(kSocketTarget, "Non-data passed to rppairingsocket::deserialize_bytes for RemoteXPC provider");
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(data->begin(), data->end());
}

}  // namespace handlet
