/*
 * Holds a host's pairing record in memory and converts it to and from a property list on disk. A
 * record is generated fresh or renewed in place at a new pairing, and the two plist conversions
 * carry it from one run to the next. Host keys and identifier are required on reading, while a
 * damaged device identity only sets a flag. Both conversions wipe the private seed from their
 * dictionary before they return.
 */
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
// The name whose UUID older versions used as every computer's identifier.
constexpr std::string_view kLegacySharedName = "veltrani-gps";

// Also used for a field that is present but of the wrong kind or size: a 31-byte private_key is
// reported as missing too.
DeviceError missing_field(std::string_view name) {
    return DeviceError::plist(
        PlistError{PlistErrorKind::MissingKey, "missing field `" + std::string(name) + "`", std::nullopt});
}

void log_read_dictionary(const PlistDictionary& dict) {
    if (!veltrani::log::enabled(veltrani::log::Level::Debug, kPairingFileLogTarget)) return;
    PlistDictionary shown;
    for (const auto& entry : dict) {
        // The log gets a rebuilt dictionary with these two values replaced; a new secret field
        // must be added to this test or it would be printed.
        const bool secret = entry.key == "private_key" || entry.key == "host_alt_irk";
        shown.insert(entry.key, secret ? PlistValue("<withheld>") : entry.value);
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

std::array<std::uint8_t, 16> random_alt_irk() {
    std::array<std::uint8_t, 16> irk{};
    fill_random(irk);
    return irk;
}

// Leaves alt_irk and the device's identifier and key unset; pair-setup fills them in.
RpPairingFile RpPairingFile::generate() {
    RpPairingFile f;
    f.private_key = random_secret(kEd25519SeedSize);
    f.public_key = ed25519_public_key(f.private_key);
    f.identifier = uuid_v4_random();
    f.host_alt_irk = random_alt_irk();
    return f;
}

// Pair-setup calls this before the host signs its identity. What was learned about the earlier
// device is dropped with the old keys: message 6 may bring no device identity, and the old one
// would then stay beside the new host keys.
void RpPairingFile::new_pairing_host_keys() {
    private_key = random_secret(kEd25519SeedSize);  // the assignment wipes the old seed
    public_key = ed25519_public_key(private_key);
    alt_irk.reset();
    device_identifier.reset();
    device_public_key.reset();
    device_identity_unreadable = false;
    device_identity_withheld = false;
    // Older versions named every computer alike; a new pairing is the moment
    // to become a host of its own.
    if (identifier == uuid_v3_dns(kLegacySharedName)) identifier = uuid_v4_random();
    // An altIRK already held is kept, so it stays the same from one pairing to the next; just a
    // record without one gets a new one.
    if (!host_alt_irk) host_alt_irk = random_alt_irk();
}

DeviceResult<RpPairingFile> RpPairingFile::from_plist_bytes(std::span<const std::uint8_t> bytes) {
    auto parsed = deserialize_plist_value(bytes);
    if (!parsed) return veltrani::err(DeviceError::plist(std::move(parsed).error()));
    PlistDictionary& dict = *parsed;
    // Declared after parsed, so it is destroyed first, while the dictionary it refers to still
    // exists. It covers the early returns below as well.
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

    // A record without it still loads; pair-setup sets it again from the device's reply.
    if (const PlistData* irk = dict.get_data("alt_irk"))
        f.alt_irk = *irk;
    else
        veltrani::log::warn(kPairingFileLogTarget, "plist did not contain alt_irk");

    // A value of another length is treated as absent, with no warning; new_pairing_host_keys then
    // makes one at the next pairing.
    if (const PlistData* irk = dict.get_data("host_alt_irk"); irk && irk->size() == 16) {
        f.host_alt_irk.emplace();
        std::copy(irk->begin(), irk->end(), f.host_alt_irk->begin());
    }
    const std::string* device_id = dict.get_string("device_identifier");
    const PlistData* device_key = dict.get_data("device_public_key");
    const bool device_key_ok = device_key && device_key->size() == 32 && ed25519_public_key_is_valid(*device_key);
    // Identifier and key count only as a pair. A good identifier with a 31-byte key goes to the
    // branch below, as does a key without an identifier. When both are absent neither branch runs,
    // and the record simply knows no device.
    if (device_id && !device_id->empty() && device_key_ok) {
        f.device_identifier = *device_id;
        f.device_public_key.emplace();
        std::copy(device_key->begin(), device_key->end(), f.device_public_key->begin());
    } else if (dict.get("device_identifier") || dict.get("device_public_key")) {
        // Present in any form (a wrong kind included) means the record was
        // made knowing the device: it fails closed rather than unauthenticated.
        f.device_identity_unreadable = true;
        veltrani::log::warn(kPairingFileLogTarget,
                            "plist held a damaged device identity; the record cannot be used over Wi-Fi until the "
                            "device is paired again over USB");
    }
    // The flag is taken over only when true, and only without a device identity, good or damaged;
    // otherwise this entry could excuse a damaged identity from being refused.
    if (const PlistValue* withheld = dict.get("device_identity_withheld");
        withheld && withheld->as_bool() && *withheld->as_bool() && !f.knows_device() && !f.device_identity_unreadable) {
        f.device_identity_withheld = true;
    }
    return f;
}

// Optional fields are written only when set. The result still holds the seed, encoded in the XML,
// so the caller must wipe it, as save_rp_pairing_file does.
std::vector<std::uint8_t> RpPairingFile::to_plist_bytes() const {
    PlistDictionary dict;
    dict.insert("public_key", PlistValue::data(public_key));
    dict.insert("private_key", PlistValue::data(private_key.span()));
    dict.insert("identifier", PlistValue(identifier));
    if (alt_irk) dict.insert("alt_irk", PlistValue::data(*alt_irk));
    if (host_alt_irk) dict.insert("host_alt_irk", PlistValue::data(*host_alt_irk));
    // A known device identity and the withheld mark are not written together, which matches what
    // from_plist_bytes accepts.
    if (knows_device()) {
        dict.insert("device_identifier", PlistValue(*device_identifier));
        dict.insert("device_public_key", PlistValue::data(*device_public_key));
    } else if (device_identity_withheld) {
        dict.insert("device_identity_withheld", PlistValue(true));
    }
    PlistValue root(std::move(dict));
    auto bytes = encode_plist_xml(root);
    // The dictionary has its own copy of the seed, which can be wiped only after encoding.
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
    if (host_alt_irk) s += ", host_alt_irk: <16 bytes>";
    if (knows_device()) s += ", device_identifier: " + debug_quote(*device_identifier) + ", device_public_key: <32 bytes>";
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
    // The result is kept in a variable so that the bytes are wiped whether or not the write
    // succeeded.
    auto written = veltrani::platform::write_state_file_atomically(path, std::span<const std::uint8_t>(bytes));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return written;
}

}  // namespace handlet
