/*
 * Runs the host side of a pairing conversation over a socket: a plain handshake, a four-message
 * key agreement in which both sides sign, then encrypted requests and replies. connect() chains
 * the handshake and the agreement, and an accepted run replaces keys_, which encrypted_exchange
 * uses together with a nonce counter, so connecting comes first. Plain and encrypted sends share
 * one sequence number that advances after a successful send. Both kinds are refused through
 * usable_ once an encrypted exchange has been left unfinished.
 */
#include "handlet/rpairing/client.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>

#include "handlet/rpairing/json_value.hpp"
#include "handlet/rpairing/tlv8.hpp"
#include "veltrani/bytes.hpp"
#include "flow_helpers.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/fatal.hpp"
#include "veltrani/utf8.hpp"

namespace handlet {

namespace pairing_flow {

// Walks nested dictionaries one key at a time and gives null at the first key not found; an empty
// path gives root itself. The result points into the tree, so root must outlive it.
const PlistValue* follow(const PlistValue& root, std::initializer_list<std::string_view> path) {
    const PlistValue* v = &root;
    for (auto key : path) {
        v = get_plist_dictionary_key(*v, key);
        if (!v) return nullptr;
    }
    return v;
}

std::string debug_tlv8_list(const std::vector<TLV8Entry>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_tlv8(items[i]);
    }
    return out + "]";
}

}  // namespace pairing_flow

namespace {

namespace json = veltrani::json;

using pairing_flow::debug_tlv8_list;
using pairing_flow::follow;
using pairing_flow::kLogTarget;
using veltrani::utf8::bytes_of;

DeviceError unusable() {
    return DeviceError::internal_error("pairing client unusable after a failed encrypted exchange");
}

PlistDictionary dict_of(std::string key, PlistValue value) {
    PlistDictionary d;
    d.insert(std::move(key), std::move(value));
    return d;
}

// start_new_session is true for message 1, which opens a run, and false for message 3, which
// continues it.
PlistDictionary verify_request(PlistValue data, bool start_new_session) {
    PlistDictionary d;
    d.insert("data", std::move(data));
    d.insert("kind", PlistValue("verifyManualPairing"));
    d.insert("startNewSession", PlistValue(start_new_session));
    return d;
}

// Presence alone counts; the error code inside the item is not looked at.
bool has_error_response(const std::vector<TLV8Entry>& items) {
    for (const auto& item : items) {
        if (item.tlv_type == Tlv8Type::ErrorResponse) return true;
    }
    return false;
}

// Four zero bytes and an eight-character label make up the 12-byte nonce. Messages 2 and 3 are
// sealed under the same verify key, so their nonces must differ. They can be constants because
// that key comes from a fresh ephemeral key in each run.
constexpr ChaChaNonce kVerifyMessage2Nonce{0, 0, 0, 0, 'P', 'V', '-', 'M', 's', 'g', '0', '2'};
constexpr ChaChaNonce kVerifyMessage3Nonce{0, 0, 0, 0, 'P', 'V', '-', 'M', 's', 'g', '0', '3'};

// Logs as well as building the error, so the warning appears even where a cable run drops the
// error and goes on to pair anew.
DeviceError not_authenticated(std::string why) {
    veltrani::log::warn(kLogTarget, "the device did not prove its pairing identity: " + why);
    return DeviceError::remote_pairing(RemotePairingError::device_not_authenticated(std::move(why)));
}

// Message 2's sealed part: the device's identifier and its signature over
// (its ephemeral key, the identifier, our ephemeral key), which must verify
// under the long-term key the record kept from pair-setup.
DeviceResult<void> check_device_proof(const RpPairingFile& identity, const std::vector<TLV8Entry>& m2,
                                      const SecretBytes& verify_key, std::span<const std::uint8_t> device_ephemeral,
                                      std::span<const std::uint8_t> host_ephemeral) {
    // TLV8 items hold at most 255 bytes, so a longer value arrives in pieces and has to be joined
    // before it can be opened. A missing item and an empty one both end here.
    const std::vector<std::uint8_t> sealed = join_tlv8_values(m2, Tlv8Type::EncryptedData);
    if (sealed.empty()) return veltrani::err(not_authenticated("no sealed identity in pair-verify message 2"));
    auto opened = chacha20_poly1305_open(verify_key.span(), kVerifyMessage2Nonce, sealed);
    if (!opened) return veltrani::err(not_authenticated("pair-verify message 2 did not authenticate"));
    auto inner = decode_tlv8(opened->span());
    if (!inner) return veltrani::err(not_authenticated("malformed identity in pair-verify message 2"));
    const std::vector<std::uint8_t> identifier = join_tlv8_values(*inner, Tlv8Type::Identifier);
    const std::vector<std::uint8_t> signature = join_tlv8_values(*inner, Tlv8Type::Signature);
    // The record's identifier and public key are dereferenced without a test, so the caller must
    // have checked knows_device() first.
    const auto expected = bytes_of(*identity.device_identifier);
    // The sizes are compared first because this form of std::equal reads as many bytes from
    // expected as identifier holds.
    if (identifier.size() != expected.size() || !std::equal(identifier.begin(), identifier.end(), expected.begin()))
        return veltrani::err(not_authenticated(std::string(kUnknownDeviceIdentifier)));
    // Both ephemeral keys are part of the signed bytes, which ties the signature to this run: one
    // made in an earlier run covers other keys and does not verify. The order must match the
    // device's byte for byte.
    std::vector<std::uint8_t> signed_bytes(device_ephemeral.begin(), device_ephemeral.end());
    signed_bytes.insert(signed_bytes.end(), identifier.begin(), identifier.end());
    signed_bytes.insert(signed_bytes.end(), host_ephemeral.begin(), host_ephemeral.end());
    if (!ed25519_verify(*identity.device_public_key, signed_bytes, signature))
        return veltrani::err(not_authenticated("bad device signature in pair-verify message 2"));
    return DeviceResult<void>{};
}

constexpr std::string_view kDamagedIdentity =
    "the pairing record's identity of the device is damaged; pair the device again over USB";

// A record made before devices were authenticated, or with a device that
// told no identity, is still used; said once per process.
void warn_unauthenticated_record(bool withheld) {
    // exchange() sets the flag and returns its old value in one step, so with several threads just
    // one gets past. The flag covers both wordings: whichever case comes first is the one logged.
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    if (withheld) {
        veltrani::log::warn(kLogTarget,
                            "the device told no identity when it paired, so it is not authenticated; its pairing is "
                            "used as it is");
    } else {
        veltrani::log::warn(kLogTarget,
                            "the pairing record holds no device identity, so the device is not authenticated; "
                            "pair again over USB (`bootstrap`) to fix this");
    }
}

}  // namespace

// Two labels turn one secret into a different key for each direction. encrypted_exchange relies on
// this when it uses the same nonce for the request and its reply.
ChannelKeys derive_channel_keys(std::span<const std::uint8_t> session_key) {
    return ChannelKeys{hkdf_sha512(session_key, {}, "ClientEncrypt-main", kChaChaKeySize),
                       hkdf_sha512(session_key, {}, "ServerEncrypt-main", kChaChaKeySize)};
}

// The counter fills the first eight bytes, low byte first, and the last four stay zero: counter
// 258 gives 02 01 and then ten zero bytes.
ChaChaNonce exchange_nonce(std::uint64_t counter) {
    ChaChaNonce nonce{};
    veltrani::store_le64(nonce.data(), counter);
    return nonce;
}

// Members are initialised in the order the class declares them, so session_key_ has to be declared
// ahead of keys_, which is derived from it.
RemotePairingClient::RemotePairingClient(std::unique_ptr<RpPairingSocket> socket, std::string host_name)
    : socket_(std::move(socket)),
      host_name_(std::move(host_name)),
      session_key_(std::vector<std::uint8_t>(32, 0)),
      keys_(derive_channel_keys(session_key_.span())) {}

// The sequence number moves on only when the socket reports success; after a failed send the next
// message goes out under the same number.
asio::awaitable<DeviceResult<void>> RemotePairingClient::send_plain(PlistDictionary event) {
    if (!usable_) co_return veltrani::err(unusable());
    auto sent = co_await socket_->send_plain(std::move(event), send_sequence_number_);
    if (sent) ++send_sequence_number_;
    co_return sent;
}

// Builds event._0.pairingData._0 around the value, from the inside out. receive_pairing_data looks
// for the reply's data under the same path.
asio::awaitable<DeviceResult<void>> RemotePairingClient::send_pairing_data(PlistDictionary value) {
    PlistDictionary pairing_data;
    pairing_data.insert("_0", PlistValue(std::move(value)));
    PlistDictionary inner;
    inner.insert("pairingData", PlistValue(std::move(pairing_data)));
    PlistDictionary event_0;
    event_0.insert("_0", PlistValue(std::move(inner)));
    PlistDictionary event;
    event.insert("event", PlistValue(std::move(event_0)));
    co_return co_await send_plain(std::move(event));
}

asio::awaitable<DeviceResult<PlistValue>> RemotePairingClient::receive_pairing_data() {
    VELTRANI_CO_TRY_ASSIGN(auto payload, co_await socket_->receive());
    // The pointers from follow() lead into payload, which dies with this coroutine, so the data is
    // returned as a copy.
    const PlistValue* event = follow(payload, {"event", "_0"});
    if (!event) co_return veltrani::err(DeviceError::unexpected_response("missing event._0 in pairing data response"));
    // The data path first: a reply carrying both is taken as data.
    if (const PlistValue* data = follow(*event, {"pairingData", "_0", "data"})) co_return *data;
    // The description is optional: if the path is missing or does not end in a string, the
    // rejection is still reported, with empty text.
    if (const PlistValue* rejected = get_plist_dictionary_key(*event, "pairingRejectedWithError")) {
        std::string text;
        if (const PlistValue* d = follow(*rejected, {"wrappedError", "userInfo", "NSLocalizedDescription"})) {
            if (const std::string* s = d->as_string()) text = *s;
        }
        co_return veltrani::err(DeviceError::remote_pairing(RemotePairingError::pairing_rejected(std::move(text))));
    }
    co_return veltrani::err(
        DeviceError::unexpected_response("pairing data response contained neither data nor rejection"));
}

// Tells the device that the run is over after it answered message 2 or 4 with an error. The empty
// dictionary is there because the key itself is the message.
asio::awaitable<DeviceResult<void>> RemotePairingClient::send_pair_verify_failed() {
    co_return co_await send_plain(
        dict_of("event", PlistValue(dict_of("_0", PlistValue(dict_of("pairVerifyFailed", PlistValue(PlistDictionary{})))))));
}

// The handshake has to succeed first; its error is returned as it is and the identity is then
// never used.
asio::awaitable<DeviceResult<void>> RemotePairingClient::connect(RpPairingFile identity) {
    VELTRANI_CO_TRY(co_await pair_verify_handshake());
    co_return co_await pair_verify_exchange(std::move(identity));
}

asio::awaitable<DeviceResult<void>> RemotePairingClient::pair_verify_handshake() {
    veltrani::log::debug(kLogTarget, "Sending attemptPairVerify");
    PlistDictionary handshake;
    handshake.insert("hostOptions", PlistValue(dict_of("attemptPairVerify", PlistValue(true))));
    handshake.insert("wireProtocolVersion", PlistValue(PlistInteger::from_unsigned(19)));
    PlistDictionary request = dict_of(
        "request", PlistValue(dict_of("_0", PlistValue(dict_of("handshake", PlistValue(dict_of("_0", PlistValue(std::move(handshake)))))))));
    VELTRANI_CO_TRY(co_await send_plain(std::move(request)));

    veltrani::log::debug(kLogTarget, "Waiting for attemptPairVerify response");
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await socket_->receive());
    // Just the presence of this path is checked; nothing in the handshake reply is kept or
    // compared.
    if (!follow(reply, {"response", "_1", "handshake", "_0"})) {
        co_return veltrani::err(DeviceError::unexpected_response("missing handshake response in attemptPairVerify"));
    }
    co_return DeviceResult<void>{};
}

// The record is this coroutine's own parameter, so the pointer stays valid across all the waits
// inside pair_verify_run. With cable false, a device that fails its proof ends the run instead of
// being paired anew.
asio::awaitable<DeviceResult<void>> RemotePairingClient::pair_verify_exchange(RpPairingFile identity) {
    co_return co_await pair_verify_run(&identity, false);
}

// Sends messages 1 and 3 and reads 2 and 4. Success means the device accepted message 3 signed
// with the record's own key. A run that decides to pair anew ends in an error either way:
// pair_verify_failed if the phone refuses, not_authenticated if it accepts. The record must stay
// alive until the coroutine finishes.
asio::awaitable<DeviceResult<void>> RemotePairingClient::pair_verify_run(RpPairingFile* record, bool cable) {
    const RpPairingFile& identity = *record;
    // A record that was made knowing the device but no longer says who it
    // is must not turn the device check off: nothing keyed goes out.
    if (identity.device_identity() == RpPairingFile::DeviceIdentity::Unreadable && !cable) {
        co_return veltrani::err(not_authenticated(std::string(kDamagedIdentity)));
    }
    // Every secret of this run lives in SecretBytes and is wiped however the
    // run ends, an abandoned wait included.
    const SecretBytes ephemeral = random_secret(32);
    const auto ephemeral_public = x25519_public_key(ephemeral);

    const std::vector<TLV8Entry> m1{{Tlv8Type::State, {0x01}},
                                    {Tlv8Type::PublicKey, {ephemeral_public.begin(), ephemeral_public.end()}}};
    // The socket converts raw bytes to the plist value it carries, and the same socket converts
    // the answer back, so this code does not depend on that form.
    VELTRANI_CO_TRY(co_await send_pairing_data(verify_request(socket_->serialize_bytes(encode_tlv8(m1)), true)));
    veltrani::log::debug(kLogTarget, "Waiting for response from verifyManualPairing");

    VELTRANI_CO_TRY_ASSIGN(auto m2_data, co_await receive_pairing_data());
    auto m2_bytes = socket_->deserialize_bytes(std::move(m2_data));
    if (!m2_bytes) co_return veltrani::err(DeviceError::unexpected_response("failed to deserialize pair-verify response bytes"));
    auto m2 = decode_tlv8(*m2_bytes);
    if (!m2) co_return veltrani::err(DeviceError::remote_pairing(std::move(m2).error()));
    // Tested before the key is looked for, since an error reply without a key would otherwise be
    // reported as a missing public key.
    if (has_error_response(*m2)) {
        if (cable) notice(PairingNotice::PhoneRefusedRecord);
        // If this send fails, the caller gets the send error in place of pair_verify_failed.
        VELTRANI_CO_TRY(co_await send_pair_verify_failed());
        co_return veltrani::err(DeviceError::remote_pairing(RemotePairingError::pair_verify_failed()));
    }
    // The first public key item is used and any later one ignored. Nothing is joined, because a
    // 32-byte key fits in one item; any other length is refused before the key agreement.
    const TLV8Entry* device_key = nullptr;
    for (const auto& item : *m2) {
        if (item.tlv_type == Tlv8Type::PublicKey) {
            device_key = &item;
            break;
        }
    }
    if (!device_key) {
        veltrani::log::warn(kLogTarget, "No public key in TLV data");
        co_return veltrani::err(DeviceError::unexpected_response("missing public key in pair-verify TLV data"));
    }
    if (device_key->data.size() != 32) {
        veltrani::log::warn(kLogTarget, "Device public key isn't the expected size");
        co_return veltrani::err(DeviceError::not_enough_bytes(device_key->data.size(), 32));
    }
    const std::vector<std::uint8_t> device_public = device_key->data;

    auto shared = x25519_shared_secret(ephemeral, device_public);
    if (!shared) {
        // A small-order key would give a secret anyone can compute.
        veltrani::log::warn(kLogTarget, "Device public key is not usable for key agreement");
        co_return veltrani::err(DeviceError::remote_pairing(RemotePairingError::pair_verify_failed()));
    }
    // One key serves both directions of this step: it opens the device's message 2 and seals our
    // message 3.
    const SecretBytes verify_key =
        hkdf_sha512(shared->span(), "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info", kChaChaKeySize);
    // Nothing of ours (message 3 included) goes to a device that cannot
    // prove it is the one the record was made with. Over the cable lockdown
    // has already shown which phone this is: one that cannot be held to its
    // key is paired again instead, through a refusal the phone itself gives.
    bool pair_anew = false;
    // A record that knows the device demands the proof: failure ends a network run but makes a
    // cable run pair anew. A record without an identity pairs anew over the cable, unless the
    // device withheld its identity when it paired; then, and on any network run, it is used with a
    // warning.
    if (identity.knows_device()) {
        auto proved = check_device_proof(identity, *m2, verify_key, device_public, ephemeral_public);
        if (!proved) {
            if (!cable) co_return veltrani::err(std::move(proved).error());
            veltrani::log::info(kLogTarget, "the device no longer proves the identity the record holds; pairing it again");
            notice(PairingNotice::PhoneIdentityChanged);
            pair_anew = true;
        }
    } else if (cable && !identity.device_identity_withheld) {
        veltrani::log::info(kLogTarget, "the pairing record holds no usable device identity; pairing again to learn it");
        notice(PairingNotice::LearningPhoneIdentity);
        pair_anew = true;
    } else {
        warn_unauthenticated_record(identity.device_identity_withheld);
    }
    // Set before the device has answered message 3, while keys_ waits for its acceptance. After a
    // refusal session_key_ therefore holds this run's secret and keys_ is still the earlier pair.
    session_key_ = *shared;

    // The mirror of what the device signed: our ephemeral key, our identifier, then the device's
    // ephemeral key. Another order would make the signature fail on the device.
    std::vector<std::uint8_t> signed_bytes(ephemeral_public.begin(), ephemeral_public.end());
    const auto id_bytes = bytes_of(identity.identifier);
    signed_bytes.insert(signed_bytes.end(), id_bytes.begin(), id_bytes.end());
    signed_bytes.insert(signed_bytes.end(), device_public.begin(), device_public.end());
    // Pairing anew signs under the record's own identifier, so that the
    // phone's entry for this computer is the one pair-setup replaces, but
    // with a key the phone has never seen: it refuses message 4 for certain.
    const Ed25519Signature signature =
        pair_anew ? ed25519_sign(random_secret(kEd25519SeedSize), signed_bytes) : identity.sign(signed_bytes);

    // An identifier too long for one item goes out as consecutive items of
    // its type, as the device joins them; so does a sealed part over 255 bytes.
    const std::vector<TLV8Entry> inner{{Tlv8Type::Identifier, {id_bytes.begin(), id_bytes.end()}},
                                       {Tlv8Type::Signature, {signature.begin(), signature.end()}}};
    auto sealed = chacha20_poly1305_seal(verify_key.span(), kVerifyMessage3Nonce, encode_tlv8(inner));
    if (!sealed) veltrani::platform::fatal("remote pairing: encryption should not fail");
    const std::vector<TLV8Entry> m3{{Tlv8Type::State, {0x03}}, {Tlv8Type::EncryptedData, std::move(*sealed)}};
    veltrani::log::debug(kLogTarget, "Waiting for signbuf response");
    VELTRANI_CO_TRY(co_await send_pairing_data(verify_request(socket_->serialize_bytes(encode_tlv8(m3)), false)));

    VELTRANI_CO_TRY_ASSIGN(auto m4_data, co_await receive_pairing_data());
    auto m4_bytes = socket_->deserialize_bytes(std::move(m4_data));
    if (!m4_bytes) {
        co_return veltrani::err(DeviceError::unexpected_response("failed to deserialize pair-verify signature response bytes"));
    }
    auto m4 = decode_tlv8(*m4_bytes);
    if (!m4) co_return veltrani::err(DeviceError::remote_pairing(std::move(m4).error()));
    // The level is tested first so that the item list is not formatted when debug logging is off.
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kLogTarget)) {
        veltrani::log::debug(kLogTarget, "Verify TLV: " + debug_tlv8_list(*m4));
    }
    if (has_error_response(*m4)) {
        veltrani::log::debug(kLogTarget, "Verification failed, device reported an error. This is expected for a new pairing.");
        // When pairing anew the refusal was provoked and its reason already announced, so a second
        // notice would mislead.
        if (cable && !pair_anew) notice(PairingNotice::PhoneRefusedRecord);
        VELTRANI_CO_TRY(co_await send_pair_verify_failed());
        co_return veltrani::err(DeviceError::remote_pairing(RemotePairingError::pair_verify_failed()));
    }
    // Set ahead of the pair_anew test, so it records that the device accepted even when the run
    // then returns an error.
    verify_accepted_ = true;
    if (pair_anew) {
        // A phone that takes an identity it was never given checks nothing.
        co_return veltrani::err(not_authenticated("the device accepted an identity it was never paired with"));
    }
    // The one place where a run changes the channel keys; all the error exits above leave them
    // alone.
    keys_ = derive_channel_keys(session_key_.span());
    co_return DeviceResult<void>{};
}

// Sends one sealed request and waits for its one reply, both under the current counter value. A
// failure between sending and opening the reply leaves the client unusable for good, as nothing
// here sets usable_ back except a reply that opens. The request must fit what JSON can express.
asio::awaitable<DeviceResult<PlistValue>> RemotePairingClient::encrypted_exchange(PlistDictionary plaintext) {
    if (!usable_) co_return veltrani::err(unusable());
    // A conversion error returns before anything is sealed, so the client stays usable.
    VELTRANI_CO_TRY_ASSIGN(auto as_json, plist_to_json(PlistValue(std::move(plaintext))));
    std::string text = json::to_json(as_json, json::Layout::Compact);

    // The reply is opened with this same nonce, so requests and replies must strictly alternate.
    const ChaChaNonce nonce = exchange_nonce(nonce_counter_);
    auto sealed = chacha20_poly1305_seal(keys_.client_key.span(), nonce, veltrani::utf8::bytes_of(text));
    // The plaintext is wiped before the result is looked at, so a failed seal leaves no copy in
    // this buffer either.
    OPENSSL_cleanse(text.data(), text.size());
    if (!sealed) co_return veltrani::err(DeviceError::remote_pairing(RemotePairingError::chacha_encryption()));

    // From here the nonce is spent: unless the reply opens and the counter
    // moves on, this client must send nothing more (a dropped or cancelled
    // exchange included).
    usable_ = false;
    VELTRANI_CO_TRY(co_await socket_->send_encrypted(std::move(*sealed), send_sequence_number_));
    ++send_sequence_number_;

    auto reply = co_await socket_->receive();
    if (!reply) co_return veltrani::err(std::move(reply).error());
    // Stays empty both when the path is missing and when the bytes cannot be read; the two cases
    // share one error.
    std::optional<std::vector<std::uint8_t>> bytes;
    if (const PlistValue* carried = follow(*reply, {"message", "streamEncrypted", "_0"})) {
        bytes = socket_->deserialize_bytes(*carried);
    }
    if (!bytes) {
        co_return veltrani::err(DeviceError::unexpected_response("missing encrypted data in streamEncrypted response"));
    }
    auto opened = chacha20_poly1305_open(keys_.server_key.span(), nonce, *bytes);
    if (!opened) {
        veltrani::log::debug(kLogTarget, "encrypted reply did not authenticate");
        co_return veltrani::err(DeviceError::remote_pairing(RemotePairingError::chacha_encryption()));
    }
    // The counter moves as soon as the reply opens, before its content is parsed. With counter 5,
    // request and reply both use 5 and the next exchange uses 6, even if this reply turns out to
    // be malformed JSON and returns an error.
    ++nonce_counter_;
    usable_ = true;

    // A view into the opened buffer without a copy, so opened has to stay alive while the text is
    // parsed.
    const std::string_view reply_text(reinterpret_cast<const char*>(opened->data()), opened->size());
    auto document = json::parse(reply_text);
    if (!document) co_return veltrani::err(DeviceError::internal_error(document.error().to_string()));
    auto value = json_to_plist(*document);
    if (!value) co_return veltrani::err(DeviceError::internal_error(*value.error().text()));
    const PlistValue* answer = follow(*value, {"response", "_1"});
    if (!answer) co_return veltrani::err(DeviceError::unexpected_response("missing response._1 in encrypted response"));
    co_return *answer;
}

}  // namespace handlet
