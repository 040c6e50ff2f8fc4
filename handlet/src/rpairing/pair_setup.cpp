// Pair-setup: consent on the phone, the SRP exchange that proves the shared
// password, then the signed identity exchange that gives the host a fresh
// long-term key pair the phone accepts.
#include <openssl/crypto.h>

#include <algorithm>

#include "handlet/rpairing/client.hpp"
#include "handlet/rpairing/opack.hpp"
#include "handlet/rpairing/settings.hpp"
#include "handlet/rpairing/srp.hpp"
#include "handlet/rpairing/tlv8.hpp"
#include "flow_helpers.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/fatal.hpp"
#include "veltrani/utf8.hpp"

namespace handlet {
namespace {

using pairing_flow::debug_tlv8_list;
using pairing_flow::follow;
using pairing_flow::kLogTarget;
using veltrani::utf8::bytes_of;
// SRP mixes the user name into the proof, so both sides must use this exact text.
constexpr std::string_view kSrpUser = "Pair-Setup";
constexpr std::size_t kPasswordBytes = 6;
// A and the sealed identity go out in two items, the first always this long.
constexpr std::size_t kFirstItemBytes = 254;
// The longest device identifier a record keeps.
constexpr std::size_t kMaxDeviceIdentifierBytes = 256;

// Four zero bytes and eight ASCII characters make the 12-byte nonce ChaCha20-Poly1305 takes.
// Messages 5 and 6 are sealed with the same key, so their nonces must differ: using one nonce
// twice under one key would expose both texts and undo the authentication.
constexpr ChaChaNonce kSetupMessage5Nonce{0, 0, 0, 0, 'P', 'S', '-', 'M', 's', 'g', '0', '5'};
constexpr ChaChaNonce kSetupMessage6Nonce{0, 0, 0, 0, 'P', 'S', '-', 'M', 's', 'g', '0', '6'};

// Checks the level first, so the text is not built when debug logging is off. Serves messages 2
// and 4; the opened record of message 6 goes through log_item_shapes instead.
void log_items(std::string_view lead, const std::vector<TLV8Entry>& items) {
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kLogTarget)) {
        veltrani::log::debug(kLogTarget, std::string(lead) + debug_tlv8_list(items));
    }
}

// The device's sealed pair record carries its identity resolving key, so
// only the shape of its items is logged.
void log_item_shapes(std::string_view lead, const std::vector<TLV8Entry>& items) {
    if (!veltrani::log::enabled(veltrani::log::Level::Debug, kLogTarget)) return;
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        // A code without a known name is printed as its number, so an unknown item of code 200
        // holding 3 bytes reads 200 (3 bytes).
        const auto code = static_cast<std::uint8_t>(items[i].tlv_type);
        const auto name = tlv8_type_name(code);
        out += (name ? std::string(*name) : std::to_string(code)) + " (" + std::to_string(items[i].data.size()) +
               " bytes)";
    }
    veltrani::log::debug(kLogTarget, std::string(lead) + out + "]");
}

DeviceError unexpected(std::string text) { return DeviceError::unexpected_response(std::move(text)); }

// Wraps the encoded items of messages 1, 3 and 5 in the request they share. Only message 1 passes
// true for start_new_session; the later two continue that session.
PlistDictionary setup_request(PlistValue data, const std::string& host_name, bool start_new_session) {
    PlistDictionary d;
    d.insert("data", std::move(data));
    d.insert("kind", PlistValue("setupManualPairing"));
    d.insert("sendingHost", PlistValue(host_name));
    d.insert("startNewSession", PlistValue(start_new_session));
    return d;
}

// Gives two items of one type in order, for a reader that joins them again: 300 bytes become 254
// and 46. An input of 254 bytes or fewer, say 100, leaves the second item empty but still in the
// list.
std::vector<TLV8Entry> split_item(Tlv8Type type, std::span<const std::uint8_t> bytes) {
    const std::size_t head = std::min(bytes.size(), kFirstItemBytes);
    return {TLV8Entry{type, {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head)}},
            TLV8Entry{type, {bytes.begin() + static_cast<std::ptrdiff_t>(head), bytes.end()}}};
}

// An absent path or a value that is not text gives an empty string; the caller still reports the
// rejection, just without the device's words.
std::string rejection_text(const PlistValue& rejected) {
    if (const PlistValue* d = follow(rejected, {"wrappedError", "userInfo", "NSLocalizedDescription"})) {
        if (const std::string* s = d->as_string()) return *s;
    }
    return {};
}

// The host's description in message 5: the altIRK is the record's own,
// unless the environment sets one.
std::vector<std::uint8_t> host_device_info(const std::string& account_id, const std::string& host_name,
                                           const std::array<std::uint8_t, 16>& record_alt_irk) {
    // These six bytes go out twice, raw under mac and as text under btAddr, so a change to one
    // needs the same change to the other.
    static constexpr std::uint8_t kMac[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const auto alt_irk = remote_pairing_settings().host_alt_irk.value_or(record_alt_irk);
    PlistDictionary d;
    d.insert("altIRK", PlistValue::data(alt_irk));
    d.insert("btAddr", PlistValue("11:22:33:44:55:66"));
    d.insert("mac", PlistValue::data(kMac));
    d.insert("remotepairing_serial_number", PlistValue("AAAAAAAAAAAA"));
    d.insert("accountID", PlistValue(account_id));
    d.insert("model", PlistValue("computer-model"));
    d.insert("name", PlistValue(host_name));
    return opack_to_bytes(PlistValue(std::move(d)));
}

}  // namespace

// Tries pair-verify with the record at hand and falls back to pair-setup when it fails before the
// phone accepted it. A failed handshake returns at once, with no pair-setup tried. The error that
// led to the fallback is only logged; the caller then gets the result of pair-setup.
asio::awaitable<DeviceResult<void>> RemotePairingClient::connect_with_pair_setup(RpPairingFile* identity) {
    VELTRANI_CO_TRY(co_await pair_verify_handshake());
    auto verified = co_await pair_verify_run(identity, true);
    if (verified) co_return verified;
    // Once the phone took message 3 the channel carries only encrypted
    // requests: there is no pair-setup after it.
    if (verify_accepted_) co_return verified;
    veltrani::log::info(kLogTarget, "pair-verify did not complete, starting pair-setup",
                        {{"why", format_device_error(verified.error())}});
    co_return co_await pair_setup(identity);
}

// Runs messages 1 to 4 and hands the SRP session key to pair_setup_identity_exchange for messages
// 5 and 6. The order is strict, because message 3 is computed from the salt and B of message 2.
// The record is not touched here: a failure up to the proof check leaves identity as it was.
asio::awaitable<DeviceResult<void>> RemotePairingClient::pair_setup(RpPairingFile* identity) {
    std::optional<SecretBytes> pin;
    // Reads the PIN into pin, from pin_source_ when one is set and otherwise from the settings.
    // Text beyond six bytes is cut off, so 12345678 becomes 123456, and shorter text passes
    // unchanged. The whole source string is then wiped, including the part that was cut.
    auto take_pin = [&] {
        std::string text = pin_source_ ? pin_source_() : remote_pairing_settings().pairing_pin;
        const std::size_t n = std::min(text.size(), kPasswordBytes);
        pin = SecretBytes(std::vector<std::uint8_t>(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n)));
        OPENSSL_cleanse(text.data(), text.size());
    };

    // Message 1.
    const std::vector<TLV8Entry> m1{{Tlv8Type::Method, {0x00}}, {Tlv8Type::State, {0x01}}};
    PlistDictionary m1_request = setup_request(socket_->serialize_bytes(encode_tlv8(m1)), host_name_, true);
    VELTRANI_CO_TRY(co_await send_pairing_data(std::move(m1_request)));

    // The first reply: a refusal, a consent prompt, or message 2 at once.
    VELTRANI_CO_TRY_ASSIGN(auto first, co_await socket_->receive());
    // The accepted kinds of reply all sit under event._0. The checks below run in order, so a
    // rejection wins over a consent prompt.
    const PlistValue* event = follow(first, {"event", "_0"});
    if (!event || !event->as_dict()) co_return veltrani::err(unexpected("missing event._0 in pair consent response"));
    PlistValue m2_value;
    if (const PlistValue* rejected = get_plist_dictionary_key(*event, "pairingRejectedWithError")) {
        co_return veltrani::err(DeviceError::remote_pairing(RemotePairingError::pairing_rejected(rejection_text(*rejected))));
    } else if (get_plist_dictionary_key(*event, "awaitingUserConsent")) {
        veltrani::log::info(kLogTarget, "waiting for the user's consent on the device");
        take_pin();
        VELTRANI_CO_TRY_ASSIGN(auto data, co_await receive_pairing_data());
        m2_value = std::move(data);
    } else if (const PlistValue* data = follow(*event, {"pairingData", "_0", "data"})) {
        m2_value = *data;
    } else {
        co_return veltrani::err(unexpected("missing pairing data in pair consent response"));
    }

    // Message 2: the salt and B.
    auto m2_bytes = socket_->deserialize_bytes(std::move(m2_value));
    if (!m2_bytes) co_return veltrani::err(unexpected("failed to deserialize pairing data bytes in pair consent"));
    auto m2 = decode_tlv8(*m2_bytes);
    if (!m2) co_return veltrani::err(DeviceError::remote_pairing(std::move(m2).error()));
    log_items("Received pairingData response: ", *m2);
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> device_public;
    // A TLV8 length is one byte, so a value over 255 bytes arrives in several items. The parts of
    // B are therefore appended in order, while the salt is taken whole from its item, the last one
    // winning if there are more.
    for (const auto& item : *m2) {
        if (item.tlv_type == Tlv8Type::Salt) {
            salt = item.data;
        } else if (item.tlv_type == Tlv8Type::PublicKey) {
            device_public.insert(device_public.end(), item.data.begin(), item.data.end());
        } else if (item.tlv_type == Tlv8Type::ErrorResponse) {
            veltrani::log::warn(kLogTarget, "Pairing data contained error response");
            co_return veltrani::err(unexpected("pairing data contained error response during pair consent"));
        }
    }
    // Still unset when message 2 came at once, with no consent prompt.
    if (!pin) take_pin();
    if (salt.empty() || device_public.empty()) {
        veltrani::log::warn(kLogTarget, "Pairing data did not contain salt or public key");
        co_return veltrani::err(unexpected("pairing data missing salt or public key"));
    }

    // SRP.
    const SrpClient srp(random_secret(32));
    auto srp_session = srp.process_reply(kSrpUser, pin->span(), salt, device_public);
    // The password is of no further use once the proof exists, so it goes before the coming
    // network waits, on success and failure alike.
    pin.reset();
    if (!srp_session) {
        veltrani::log::warn(kLogTarget, "SRP verifier creation failed: " + srp_session.error());
        co_return veltrani::err(DeviceError::remote_pairing(RemotePairingError::srp_auth_failed()));
    }

    // Message 3: A in two items, then M1.
    std::vector<TLV8Entry> m3{{Tlv8Type::State, {0x03}}};
    for (auto& part : split_item(Tlv8Type::PublicKey, srp.public_key())) m3.push_back(std::move(part));
    m3.push_back({Tlv8Type::Proof, {srp_session->client_proof.begin(), srp_session->client_proof.end()}});
    PlistDictionary m3_request = setup_request(socket_->serialize_bytes(encode_tlv8(m3)), host_name_, false);
    VELTRANI_CO_TRY(co_await send_pairing_data(std::move(m3_request)));

    // Message 4: the device's proof.
    VELTRANI_CO_TRY_ASSIGN(auto m4_value, co_await receive_pairing_data());
    auto m4_bytes = socket_->deserialize_bytes(std::move(m4_value));
    if (!m4_bytes) co_return veltrani::err(unexpected("failed to deserialize SRP proof response bytes"));
    auto m4 = decode_tlv8(*m4_bytes);
    if (!m4) co_return veltrani::err(DeviceError::remote_pairing(std::move(m4).error()));
    log_items("Proof response: ", *m4);
    const TLV8Entry* proof = nullptr;
    for (const auto& item : *m4) {
        if (item.tlv_type == Tlv8Type::Proof) {
            proof = &item;
            break;
        }
    }
    if (!proof) {
        veltrani::log::warn(kLogTarget, "Proof response did not contain server proof");
        co_return veltrani::err(unexpected("missing server proof in SRP response"));
    }
    // A device can compute this proof only if it reached the same session key from the shared
    // password, so a match proves it to the host. The check must come before the identity
    // exchange, which builds its keys on that session key.
    if (!srp_server_proof_matches(*srp_session, proof->data)) {
        veltrani::log::warn(kLogTarget, "Server auth failed: server proof does not match");
        co_return veltrani::err(DeviceError::remote_pairing(RemotePairingError::srp_auth_failed()));
    }

    co_return co_await pair_setup_identity_exchange(identity, std::move(srp_session->session_key));
}

// Derives separate keys from the SRP session key, sends the host's signed identity in message 5
// and reads the device's from message 6. The host keys in identity are replaced near the start, so
// an error later on leaves the caller's object already changed. The device's identifier and key
// are stored only after its signature has been checked.
asio::awaitable<DeviceResult<void>> RemotePairingClient::pair_setup_identity_exchange(RpPairingFile* identity,
                                                                                      SecretBytes session_key) {
    // The encrypt key is a SecretBytes: wiped however the run ends.
    const SecretBytes encrypt_key =
        hkdf_sha512(session_key.span(), "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info", kChaChaKeySize);
    session_key_ = session_key;
    // Must run before anything below reads identity: it can replace the identifier, makes the key
    // pair that is signed and sent, and guarantees that host_alt_irk holds a value, which message
    // 5 dereferences unchecked.
    identity->new_pairing_host_keys();
    keys_ = derive_channel_keys(session_key.span());  // the assignment wipes the old keys

    // Different salt and info texts make HKDF give unrelated keys from one session key. The host
    // signs with the Controller texts and the device with the Accessory ones, so neither signature
    // can stand in for the other.
    const SecretBytes sign_material = hkdf_sha512(session_key.span(), "Pair-Setup-Controller-Sign-Salt",
                                                  "Pair-Setup-Controller-Sign-Info", kChaChaKeySize);
    const auto id_bytes = bytes_of(identity->identifier);
    // The order is fixed: derived bytes, identifier, public key. The device must rebuild the same
    // sequence to check the signature.
    std::vector<std::uint8_t> signed_bytes(sign_material.bytes());
    signed_bytes.insert(signed_bytes.end(), id_bytes.begin(), id_bytes.end());
    signed_bytes.insert(signed_bytes.end(), identity->public_key.begin(), identity->public_key.end());
    const Ed25519Signature signature = identity->sign(signed_bytes);
    // The buffer begins with the derived secret, so it is wiped once signed.
    OPENSSL_cleanse(signed_bytes.data(), signed_bytes.size());

    // Message 5. An Info value past 255 bytes (only with a far longer host
    // name or identifier than this system uses) goes out as consecutive
    // items of its type, which the device joins.
    const std::vector<TLV8Entry> inner{
        {Tlv8Type::Identifier, {id_bytes.begin(), id_bytes.end()}},
        {Tlv8Type::PublicKey, {identity->public_key.begin(), identity->public_key.end()}},
        {Tlv8Type::Signature, {signature.begin(), signature.end()}},
        {Tlv8Type::Info, host_device_info(identity->identifier, host_name_, *identity->host_alt_irk)},
    };
    auto sealed = chacha20_poly1305_seal(encrypt_key.span(), kSetupMessage5Nonce, encode_tlv8(inner));
    if (!sealed) {
        veltrani::log::warn(kLogTarget, "Chacha encryption failed: cipher error");
        co_return veltrani::err(DeviceError::remote_pairing(RemotePairingError::chacha_encryption()));
    }
    veltrani::log::debug(kLogTarget, "ciphertext len: " + std::to_string(sealed->size()));
    std::vector<TLV8Entry> m5 = split_item(Tlv8Type::EncryptedData, *sealed);
    m5.push_back({Tlv8Type::State, {0x05}});
    veltrani::log::debug(kLogTarget, "Sending encrypted data");
    PlistDictionary m5_request = setup_request(socket_->serialize_bytes(encode_tlv8(m5)), host_name_, false);
    VELTRANI_CO_TRY(co_await send_pairing_data(std::move(m5_request)));

    // Message 6: the device's pair record, sealed.
    veltrani::log::debug(kLogTarget, "Waiting for encrypted data");
    VELTRANI_CO_TRY_ASSIGN(auto m6_value, co_await receive_pairing_data());
    auto m6_bytes = socket_->deserialize_bytes(std::move(m6_value));
    if (!m6_bytes) {
        veltrani::log::warn(kLogTarget, "Pairing data response was not deserializable");
        co_return veltrani::err(unexpected("failed to deserialize pair record response bytes"));
    }
    auto m6 = decode_tlv8(*m6_bytes);
    if (!m6) co_return veltrani::err(DeviceError::remote_pairing(std::move(m6).error()));
    // Sealed parts are joined in arrival order before opening, as the authentication tag covers
    // the whole. An error item ends the run; items of other types are passed over.
    std::vector<std::uint8_t> ciphertext;
    for (const auto& item : *m6) {
        if (item.tlv_type == Tlv8Type::EncryptedData) {
            ciphertext.insert(ciphertext.end(), item.data.begin(), item.data.end());
        } else if (item.tlv_type == Tlv8Type::ErrorResponse) {
            veltrani::log::warn(kLogTarget, "TLV contained error response");
            co_return veltrani::err(unexpected("TLV error response in pair record save"));
        }
    }
    auto opened = chacha20_poly1305_open(encrypt_key.span(), kSetupMessage6Nonce, ciphertext);
    if (!opened) {
        veltrani::log::warn(kLogTarget, "pair record response did not authenticate");
        co_return veltrani::err(DeviceError::remote_pairing(RemotePairingError::chacha_encryption()));
    }
    auto record_items = decode_tlv8(opened->span());
    if (!record_items) co_return veltrani::err(DeviceError::remote_pairing(std::move(record_items).error()));
    log_item_shapes("Decrypted plaintext TLV: ", *record_items);
    VELTRANI_CO_TRY_ASSIGN(auto peer, read_pair_record_response(*record_items));

    // The device's long-term identity: pair-verify will hold it to that key
    // from now on. Only a record with none of its three items withholds it;
    // anything short of a whole, provable, storable identity is refused as a
    // bad signature is, or it would switch the later check off for good.
    const auto device_id = join_tlv8_values(*record_items, Tlv8Type::Identifier);
    const auto device_key = join_tlv8_values(*record_items, Tlv8Type::PublicKey);
    const auto device_signature = join_tlv8_values(*record_items, Tlv8Type::Signature);
    const auto not_authenticated = [](std::string why) {
        veltrani::log::warn(kLogTarget, "the device's identity in the pair record was refused: " + why);
        return DeviceError::remote_pairing(RemotePairingError::device_not_authenticated(std::move(why)));
    };
    // Counts the items that are not empty: 0 means withheld, 3 is checked further, 1 or 2 is
    // refused. An identifier and key without a signature give 2. An item sent with an empty value
    // counts as absent.
    const int items_sent = int{!device_id.empty()} + int{!device_key.empty()} + int{!device_signature.empty()};
    if (items_sent == 0) {
        veltrani::log::warn(kLogTarget,
                            "the device sent no identity in its pair record; it cannot be authenticated later");
        // Pairing still succeeds on this branch, and to_plist_bytes writes this flag in place of a
        // device identity.
        identity->device_identity_withheld = true;
        notice(PairingNotice::PhoneIdentityWithheld);
    } else if (items_sent < 3) {
        co_return veltrani::err(not_authenticated("incomplete device identity in pair-setup message 6"));
    } else {
        const SecretBytes device_sign = hkdf_sha512(session_key.span(), "Pair-Setup-Accessory-Sign-Salt",
                                                    "Pair-Setup-Accessory-Sign-Info", kChaChaKeySize);
        // Mirrors what the host signed: derived bytes, then the device's identifier, then its key.
        std::vector<std::uint8_t> device_signed(device_sign.bytes());
        device_signed.insert(device_signed.end(), device_id.begin(), device_id.end());
        device_signed.insert(device_signed.end(), device_key.begin(), device_key.end());
        // The size is tested first, so the verifier is not called with a key of another length and
        // the copy below fits its array.
        const bool proved = device_key.size() == 32 && ed25519_verify(device_key, device_signed, device_signature);
        OPENSSL_cleanse(device_signed.data(), device_signed.size());
        if (!proved) co_return veltrani::err(not_authenticated("bad device signature in pair-setup message 6"));
        // The record is a property list: an identifier that is no text (or
        // too long for one) could not be kept.
        if (!veltrani::utf8::is_valid(device_id) || device_id.size() > kMaxDeviceIdentifierBytes) {
            co_return veltrani::err(
                not_authenticated("device identifier in pair-setup message 6 is not text of at most 256 bytes"));
        }
        identity->device_identifier = std::string(device_id.begin(), device_id.end());
        identity->device_public_key.emplace();
        std::copy(device_key.begin(), device_key.end(), identity->device_public_key->begin());
    }

    // This is the device's altIRK, distinct from the host_alt_irk sent in message 5. It is copied
    // before peer is moved into peer_info_, since a moved-from object should not be read.
    identity->alt_irk = std::vector<std::uint8_t>(peer.alt_irk.begin(), peer.alt_irk.end());
    peer_info_ = std::move(peer);
    co_return DeviceResult<void>{};
}

}  // namespace handlet
