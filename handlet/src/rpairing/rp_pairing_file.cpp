#include "handlet/rpairing/rp_pairing_file.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <system_error>

#include "handlet/plist/codec.hpp"
#include "handlet/plist/format.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/platform/atomic_write.hpp"

namespace handlet {
namespace {

constexpr std::string_view kPairingFileLogTarget = "handlet::remote_pairing";

DeviceError missing_field(std::string_view name) {
    return DeviceError::plist(
        PlistError{PlistErrorKind::MissingKey, "missing field `" + std::string(name) + "`", std::nullopt});
}

void log_read_dictionary(const PlistDictionary& dict) {
    if (!veltrani::log::enabled(veltrani::log::Level::Debug, kPairingFileLogTarget)) return;
    PlistDictionary shown;
    for (const auto& entry : dict) {
        shown.insert(entry.key, entry.key == "private_key" ? PlistValue("<withheld>") : entry.value);
    }
    veltrani::log::debug(kPairingFileLogTarget, "Read dictionary for rppairingfile: " + format_plist_dictionary(shown));
}

// The parsed dictionary holds a copy of the seed; it is wiped on every way out.
struct WipeSeedOnExit {
    PlistDictionary& dict;
    ~WipeSeedOnExit() {
        if (PlistValue* v = dict.get("private_key")) {
            if (PlistData* d = v->as_data(); d && !d->empty()) OPENSSL_cleanse(d->data(), d->size());
        }
    }
};

}  // namespace

RpPairingFile RpPairingFile::generate(std::string_view name) {
    RpPairingFile f;
    f.private_key = random_secret(kEd25519SeedSize);
    f.public_key = ed25519_public_key(f.private_key);
    f.identifier = uuid_v3_dns(name);
    return f;
}

void RpPairingFile::new_pairing_host_keys() {
    private_key = random_secret(kEd25519SeedSize);  // the assignment wipes the old seed
    public_key = ed25519_public_key(private_key);
    alt_irk.reset();
}

DeviceResult<RpPairingFile> RpPairingFile::from_plist_bytes(std::span<const std::uint8_t> bytes) {
    auto parsed = deserialize_plist_value(bytes);
    if (!parsed) return veltrani::err(DeviceError::plist(std::move(parsed).error()));
    PlistDictionary& dict = *parsed;
    const WipeSeedOnExit wipe{dict};
    log_read_dictionary(dict);

    RpPairingFile f;
    const PlistData* pub = dict.get_data("public_key");
    if (!pub || pub->size() != 32 || !ed25519_public_key_is_valid(*pub)) {
        veltrani::log::warn(kPairingFileLogTarget, "plist did not contain valid public key bytes");
        return veltrani::err(missing_field("public_key"));
    }
    std::copy(pub->begin(), pub->end(), f.public_key.begin());

    const PlistData* priv = dict.get_data("private_key");
    if (!priv || priv->size() != kEd25519SeedSize) {
        veltrani::log::warn(kPairingFileLogTarget, "plist did not contain valid private key bytes");
        return veltrani::err(missing_field("private_key"));
    }
    f.private_key = SecretBytes(std::vector<std::uint8_t>(priv->begin(), priv->end()));

    const std::string* id = dict.get_string("identifier");
    if (!id) {
        veltrani::log::warn(kPairingFileLogTarget, "plist did not contain identifier");
        return veltrani::err(missing_field("identifier"));
    }
    f.identifier = *id;

    if (const PlistData* irk = dict.get_data("alt_irk"))
        f.alt_irk = *irk;
    else
        veltrani::log::warn(kPairingFileLogTarget, "plist did not contain alt_irk");
    return f;
}

std::vector<std::uint8_t> RpPairingFile::to_plist_bytes() const {
    PlistDictionary dict;
    dict.insert("public_key", PlistValue::data(public_key));
    dict.insert("private_key", PlistValue::data(private_key.span()));
    dict.insert("identifier", PlistValue(identifier));
    if (alt_irk) dict.insert("alt_irk", PlistValue::data(*alt_irk));
    PlistValue root(std::move(dict));
    auto bytes = encode_plist_xml(root);
    if (auto* d = root.as_dict()->get("private_key")) {
        if (auto* data = d->as_data()) OPENSSL_cleanse(data->data(), data->size());
    }
    return bytes;
}

Ed25519Signature RpPairingFile::sign(std::span<const std::uint8_t> message) const {
    return ed25519_sign(private_key, message);
}

std::string RpPairingFile::debug_string() const {
    std::string s =
        "RpPairingFile { identifier: " + debug_quote(identifier) + ", public_key: <32 bytes>, private_key: ";
    s += private_key.empty() ? "<absent>" : "<withheld>";
    s += ", alt_irk: ";
    s += alt_irk ? "<" + std::to_string(alt_irk->size()) + " bytes>" : std::string("None");
    s += " }";
    return s;
}

veltrani::Result<void, veltrani::platform::OsError> save_rp_pairing_file(const std::filesystem::path& path,
                                                                         const RpPairingFile& file) {
    // A temporary file left by an earlier failed write may carry another
    // mode; the writer would reuse it, so it goes first and is made afresh
    // owner-only.
    veltrani::platform::remove_file_quietly(veltrani::platform::atomic_temp_path(path, veltrani::platform::process_id()));
    auto bytes = file.to_plist_bytes();
    auto written = veltrani::platform::write_state_file_atomically(path, std::span<const std::uint8_t>(bytes));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return written;
}

}  // namespace handlet
