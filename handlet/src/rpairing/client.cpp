#include "handlet/rpairing/client.hpp"

#include <openssl/crypto.h>

#include "handlet/rpairing/json_value.hpp"
#include "veltrani/bytes.hpp"
#include "veltrani/log.hpp"
#include "veltrani/utf8.hpp"

namespace handlet {
namespace {

namespace json = veltrani::json;

constexpr std::string_view kLogTarget = "handlet::remote_pairing";

DeviceError unusable() {
    return DeviceError::internal_error("pairing client unusable after a failed encrypted exchange");
}

const PlistValue* follow(const PlistValue& root, std::initializer_list<std::string_view> path) {
    const PlistValue* v = &root;
    for (auto key : path) {
        v = get_plist_dictionary_key(*v, key);
        if (!v) return nullptr;
    }
    return v;
}

}  // namespace

ChannelKeys derive_channel_keys(std::span<const std::uint8_t> session_key) {
    return ChannelKeys{hkdf_sha512(session_key, {}, "ClientEncrypt-main", kChaChaKeySize),
                       hkdf_sha512(session_key, {}, "ServerEncrypt-main", kChaChaKeySize)};
}

ChaChaNonce exchange_nonce(std::uint64_t counter) {
    ChaChaNonce nonce{};
    veltrani::store_le64(nonce.data(), counter);
    return nonce;
}

RemotePairingClient::RemotePairingClient(std::unique_ptr<RpPairingSocket> socket, std::string host_name)
    : socket_(std::move(socket)),
      host_name_(std::move(host_name)),
      session_key_(std::vector<std::uint8_t>(32, 0)),
      keys_(derive_channel_keys(session_key_.span())) {}

asio::awaitable<DeviceResult<void>> RemotePairingClient::send_plain(PlistDictionary event) {
    if (!usable_) co_return veltrani::err(unusable());
    auto sent = co_await socket_->send_plain(std::move(event), send_sequence_number_);
    if (sent) ++send_sequence_number_;
    co_return sent;
}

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

asio::awaitable<DeviceResult<PlistValue>> RemotePairingClient::encrypted_exchange(PlistDictionary plaintext) {
    if (!usable_) co_return veltrani::err(unusable());
    VELTRANI_CO_TRY_ASSIGN(auto as_json, plist_to_json(PlistValue(std::move(plaintext))));
    std::string text = json::to_json(as_json, json::Layout::Compact);

    const ChaChaNonce nonce = exchange_nonce(nonce_counter_);
    auto sealed = chacha20_poly1305_seal(keys_.client_key.span(), nonce, veltrani::utf8::bytes_of(text));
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
    ++nonce_counter_;
    usable_ = true;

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
