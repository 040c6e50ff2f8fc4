// One pairing conversation with one device: the control channel, the host's
// pairing name, the session key and the channel keys derived from it, what
// pair-setup learned about the device, and two counters. The send sequence
// number numbers every envelope sent and grows only after a send succeeded;
// the nonce counter numbers encrypted exchanges and grows only after a reply
// was opened.
//
// A client and its channel belong to one task; every operation borrows the
// client exclusively and the client must outlive the awaited operation.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/plist/pairing_file.hpp"
#include "handlet/plist/value.hpp"
#include "handlet/rpairing/crypto.hpp"
#include "handlet/rpairing/pair_record.hpp"
#include "handlet/rpairing/rp_pairing_file.hpp"

namespace handlet {

// The control channel as the pairing steps see it; one provider per
// transport (the JSON socket, RemoteXPC).
class RpPairingSocket {
public:
    virtual ~RpPairingSocket() = default;

    // An envelope {message: {plain: {_0: event}}, originatedBy, sequenceNumber}.
    virtual asio::awaitable<DeviceResult<void>> send_plain(PlistDictionary event, std::uint64_t sequence_number) = 0;
    // An envelope {message: {streamEncrypted: {_0: the bytes}}, ...}, the
    // bytes in the provider's form. The caller has sealed them.
    virtual asio::awaitable<DeviceResult<void>> send_encrypted(std::vector<std::uint8_t> ciphertext,
                                                               std::uint64_t sequence_number) = 0;
    // message.plain._0 of the next envelope, or the whole envelope when it
    // holds none (how an encrypted reply arrives).
    virtual asio::awaitable<DeviceResult<PlistValue>> receive() = 0;

    // How bytes travel inside a value: base64 text or a data value.
    virtual PlistValue serialize_bytes(std::span<const std::uint8_t> bytes) const = 0;
    // The bytes a value carries, or none when it is not of the provider's form.
    virtual std::optional<std::vector<std::uint8_t>> deserialize_bytes(PlistValue value) const = 0;
};

// What a failed pair-verify check says when message 2 named another device
// than the record's: a different phone, not a failed proof.
inline constexpr std::string_view kUnknownDeviceIdentifier = "unknown device identifier in pair-verify message 2";

struct ChannelKeys {
    SecretBytes client_key;  // seals what the host sends
    SecretBytes server_key;  // opens what the device sends
};

// HKDF-SHA-512 without salt over the whole session key; infos
// "ClientEncrypt-main" and "ServerEncrypt-main", 32 bytes each.
ChannelKeys derive_channel_keys(std::span<const std::uint8_t> session_key);

// The counter as 8 little-endian bytes, then four zero bytes.
ChaChaNonce exchange_nonce(std::uint64_t counter);

class RemotePairingClient {
public:
    // Session key 32 zero bytes, channel keys derived from it, no peer info,
    // both counters 0.
    RemotePairingClient(std::unique_ptr<RpPairingSocket> socket, std::string host_name);

    RemotePairingClient(RemotePairingClient&&) noexcept = default;
    RemotePairingClient& operator=(RemotePairingClient&&) noexcept = default;
    RemotePairingClient(const RemotePairingClient&) = delete;
    RemotePairingClient& operator=(const RemotePairingClient&) = delete;
    ~RemotePairingClient() = default;  // the key buffers wipe themselves

    RpPairingSocket& socket() { return *socket_; }
    const std::string& host_name() const { return host_name_; }
    const SecretBytes& session_key() const { return session_key_; }
    const SecretBytes& client_key() const { return keys_.client_key; }
    const SecretBytes& server_key() const { return keys_.server_key; }
    const std::optional<PeerDeviceInfo>& peer_info() const { return peer_info_; }
    std::uint64_t send_sequence_number() const { return send_sequence_number_; }
    std::uint64_t nonce_counter() const { return nonce_counter_; }
    // False once an encrypted exchange failed after its request was sealed:
    // the nonce of that request was spent without the counter moving on, so
    // nothing more may go out on this client.
    bool usable() const { return usable_; }

    // Pair-verify keeps its shared secret before it knows it succeeded and
    // derives the channel keys only then; pair-setup does both at once.
    void set_session_key(SecretBytes key) { session_key_ = std::move(key); }
    void derive_keys_from_session() { keys_ = derive_channel_keys(session_key_.span()); }
    void set_peer_info(PeerDeviceInfo info) { peer_info_ = std::move(info); }

    // A plain envelope with the current sequence number, which grows by one
    // when the send succeeded.
    asio::awaitable<DeviceResult<void>> send_plain(PlistDictionary event);
    // {event: {_0: {pairingData: {_0: value}}}} through send_plain.
    asio::awaitable<DeviceResult<void>> send_pairing_data(PlistDictionary value);

    // The "data" value of the device's next pairingData event. Failures: the
    // channel's error; UnexpectedResponse "missing event._0 in pairing data
    // response" or "pairing data response contained neither data nor
    // rejection"; RemotePairing PairingRejected with the device's description
    // (empty when it gave none).
    asio::awaitable<DeviceResult<PlistValue>> receive_pairing_data();
    // {event: {_0: {pairVerifyFailed: {}}}} through send_plain.
    asio::awaitable<DeviceResult<void>> send_pair_verify_failed();

    // The handshake, then pair-verify with `identity`. On success the session
    // key is the X25519 shared secret and the channel keys are derived from
    // it. A refused or failed pair-verify is returned as it is: nothing here
    // falls back to pair-setup.
    asio::awaitable<DeviceResult<void>> connect(RpPairingFile identity);
    // attemptPairVerify request and its answer (response._1.handshake._0).
    asio::awaitable<DeviceResult<void>> pair_verify_handshake();
    // Verify messages 1 to 4. An identity whose device identity is
    // unreadable fails at once with DeviceNotAuthenticated, nothing sent.
    // When `identity` holds the device's key,
    // message 2 must prove it (the stored identifier and a valid signature)
    // before message 3 goes out; a device that cannot fails with
    // RemotePairing DeviceNotAuthenticated, which is not a refusal of ours.
    // The session key is replaced once the shared secret is known (and the
    // device proved itself); the channel keys only once the device accepted.
    asio::awaitable<DeviceResult<void>> pair_verify_exchange(RpPairingFile identity);

    // Where pair-setup takes its password from; by default the process's
    // setting. Asked at most once per pair-setup.
    using PinSource = std::function<std::string()>;
    void set_pin_source(PinSource source) { pin_source_ = std::move(source); }

    // What the cable pairing tells its user before the phone asks for
    // consent, and when the phone told no identity.
    enum class PairingNotice {
        // The record does not hold the phone's identity (made before it was
        // kept, or damaged): pairing again to learn it.
        LearningPhoneIdentity,
        // The phone no longer proves the identity the record holds (erased
        // or restored): pairing it again.
        PhoneIdentityChanged,
        // The phone refused the record's identity: pairing again with it.
        PhoneRefusedRecord,
        // Pair-setup completed but the phone's pair record held no identity.
        PhoneIdentityWithheld,
    };
    using NoticeSink = std::function<void(PairingNotice)>;
    void set_notice_sink(NoticeSink sink) { notice_ = std::move(sink); }

    // The cable's pairing: the handshake, pair-verify and, when it does not
    // complete, pair-setup on the same channel, in the order the phone
    // takes: pairVerifyFailed goes out only after the phone's ErrorResponse
    // in verify message 2 or 4, every other failure of the exchange goes to
    // pair-setup without it. Over the cable lockdown has shown which phone
    // this is, so a record that cannot hold the phone to its key (none kept,
    // a damaged one, or a phone that no longer proves it) is paired again:
    // message 3 names the record's identifier but is signed by a fresh key
    // the phone has never seen, the phone refuses it in message 4, and
    // pair-setup with the user's consent, under the same identifier, gives
    // the phone the record's new key in place of the old one and teaches
    // the phone's key (message 6). A record whose phone told no identity
    // (`device_identity_withheld`) is verified as it is. Pair-setup puts a
    // consent prompt on the phone, so only the cable minting calls this; the
    // Wi-Fi paths return a refused pair-verify as their failure.
    asio::awaitable<DeviceResult<void>> connect_with_pair_setup(RpPairingFile* identity);

    // A new pairing through SRP and the user's consent on the phone. On
    // success the session key is K, the channel keys are derived from it,
    // peer_info holds the device's description, and `identity` holds a fresh
    // key pair (same identifier) and the device's altIRK. From the moment the
    // device's SRP proof is accepted, `identity` has lost its old key pair,
    // whatever follows: the caller stores it only after success. `identity`
    // must outlive the awaited operation.
    asio::awaitable<DeviceResult<void>> pair_setup(RpPairingFile* identity);

    // Seals `plaintext` (as compact JSON) with client_key under the exchange
    // nonce, sends it, opens the reply with server_key under the same nonce
    // and gives its response._1. Failures: Json (a request with no JSON
    // form, nothing sent), RemotePairing ChachaEncryption (sealing or opening),
    // the channel's error, UnexpectedResponse "missing encrypted data in
    // streamEncrypted response" or "missing response._1 in encrypted
    // response", InternalError (the reply is not one JSON document).
    asio::awaitable<DeviceResult<PlistValue>> encrypted_exchange(PlistDictionary plaintext);

private:
    // Verify messages 1 to 4 with `*identity`. Over the cable (`cable`) a
    // record that cannot hold the device to its key signs message 3 with a
    // throwaway key under its identifier, which the device refuses.
    asio::awaitable<DeviceResult<void>> pair_verify_run(RpPairingFile* identity, bool cable);
    void notice(PairingNotice n) const {
        if (notice_) notice_(n);
    }
    asio::awaitable<DeviceResult<void>> pair_setup_identity_exchange(RpPairingFile* identity, SecretBytes session_key);

    std::unique_ptr<RpPairingSocket> socket_;
    PinSource pin_source_;
    NoticeSink notice_;
    // The device accepted verify message 3: from here only encrypted
    // requests may follow on this channel, never pair-setup.
    bool verify_accepted_ = false;
    std::string host_name_;
    SecretBytes session_key_;
    std::optional<PeerDeviceInfo> peer_info_;
    std::uint64_t send_sequence_number_ = 0;
    std::uint64_t nonce_counter_ = 0;
    ChannelKeys keys_;
    bool usable_ = true;
};

}  // namespace handlet
