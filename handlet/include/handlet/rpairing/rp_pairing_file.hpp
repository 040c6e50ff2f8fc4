// This computer's Wi-Fi pairing identity towards one device, stored as
// `rp-pairing.plist` in the device's folder: an Ed25519 key pair, the pairing
// identifier (a random UUID text drawn when the record is first made), this
// computer's own altIRK and, after pair-setup, the device's alternate
// identity value and, when the device told them, its pairing identifier and
// long-term public key. The secret key is zeroed when released or replaced
// and never appears in a log.
#pragma once

#include <array>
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
    std::optional<std::vector<std::uint8_t>> alt_irk;      // the device's
    std::optional<std::array<std::uint8_t, 16>> host_alt_irk;  // this computer's, sent in pair-setup
    // The device's identity from pair-setup; both or neither. With them,
    // pair-verify accepts only a device that proves it holds that key.
    std::optional<std::string> device_identifier;
    std::optional<Ed25519PublicKey> device_public_key;
    // Set by the reader when the file holds either identity key but not both
    // in a usable form. Such a record must never fall back to an
    // unauthenticated pair-verify: damage would otherwise switch the check off.
    bool device_identity_unreadable = false;
    // Pair-setup ran and the device told no identity (its pair record held
    // only its description): a later cable pairing does not ask the user
    // again for what the device will not tell, and pair-verify goes on
    // without the check. Stored as `device_identity_withheld` (true).
    bool device_identity_withheld = false;

    // A fresh key pair, a random identifier and a random host altIRK, so
    // that every computer is a host of its own to the device.
    static RpPairingFile generate();

    bool knows_device() const { return device_identifier.has_value() && device_public_key.has_value(); }

    // Known: pair-verify holds the device to its key. Absent: a record made
    // before the identity was kept (or with a device that told none), which
    // cannot authenticate the device. Unreadable: see above; unusable over
    // Wi-Fi until the device is paired again over the cable.
    enum class DeviceIdentity { Known, Absent, Unreadable };
    DeviceIdentity device_identity() const {
        if (device_identity_unreadable) return DeviceIdentity::Unreadable;
        return knows_device() ? DeviceIdentity::Known : DeviceIdentity::Absent;
    }

    // XML or binary property list. Fails with the Plist kind: an unreadable
    // list or a non-dictionary root, or "missing field `public_key`" (also a
    // wrong kind, a length other than 32 or no curve point), "... `private_key`"
    // (data of 32 bytes) or "... `identifier`" (a string). An `alt_irk` that
    // is absent or not data is left out with a warning. The optional
    // `host_alt_irk` (16 bytes of data) is left out when absent or malformed.
    // `device_identifier` (a non-empty string) and `device_public_key` (32
    // bytes, a curve point) are kept when both are good; when either is
    // there but the pair is not, neither is kept and the record is marked
    // `device_identity_unreadable`. `device_identity_withheld` is read when
    // it is the boolean true and the record holds no identity of the device.
    static DeviceResult<RpPairingFile> from_plist_bytes(std::span<const std::uint8_t> bytes);

    // The XML property list: public_key, private_key, identifier, alt_irk,
    // then host_alt_irk, device_identifier and device_public_key when held,
    // or device_identity_withheld when the device told none.
    std::vector<std::uint8_t> to_plist_bytes() const;

    // Replaces the key pair (the old seed wiped) and drops alt_irk and the
    // device's identity (an unreadable one included); the identifier stays, except the one identifier
    // that every install of older versions shared, which is drawn afresh. A
    // record without a host altIRK gets one.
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
