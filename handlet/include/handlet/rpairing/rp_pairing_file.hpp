// This computer's Wi-Fi pairing identity towards one device, stored as
// `rp-pairing.plist` in the device's folder: an Ed25519 key pair, the pairing
// identifier (a name-based UUID text) and, after pair-setup, the device's
// alternate identity value. The secret key is zeroed when released or
// replaced and never appears in a log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/plist/pairing_file.hpp"
#include "handlet/rpairing/crypto.hpp"
#include "veltrani/platform/os_error.hpp"
#include "veltrani/result.hpp"

namespace handlet {

struct RpPairingFile {
    std::string identifier;
    SecretBytes private_key;        // the 32-byte RFC 8032 seed
    Ed25519PublicKey public_key{};  // for a read record: as stored, not checked against the seed
    std::optional<std::vector<std::uint8_t>> alt_irk;

    // A fresh key pair; the identifier is the version-3 UUID of `name`.
    static RpPairingFile generate(std::string_view name);

    // XML or binary property list. Fails with the Plist kind: an unreadable
    // list or a non-dictionary root, or "missing field `public_key`" (also a
    // wrong kind, a length other than 32 or no curve point), "... `private_key`"
    // (data of 32 bytes) or "... `identifier`" (a string). An `alt_irk` that
    // is absent or not data is left out with a warning.
    static DeviceResult<RpPairingFile> from_plist_bytes(std::span<const std::uint8_t> bytes);

    // The XML property list: public_key, private_key, identifier, alt_irk.
    std::vector<std::uint8_t> to_plist_bytes() const;

    // Replaces the key pair (the old seed wiped) and drops alt_irk; the
    // identifier stays.
    void new_pairing_host_keys();

    Ed25519Signature sign(std::span<const std::uint8_t> message) const;

    // RpPairingFile { identifier: "...", public_key: <32 bytes>, private_key: <withheld>, alt_irk: <16 bytes> }
    std::string debug_string() const;
};

// Replaces `path` in one step (temporary file beside it, flushed and renamed
// over it) with an owner-only file holding the record.
veltrani::Result<void, veltrani::platform::OsError> save_rp_pairing_file(const std::filesystem::path& path,
                                                                         const RpPairingFile& file);

}  // namespace handlet
