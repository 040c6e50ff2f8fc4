// The lockdown pairing record that the computer and the phone exchanged when
// the user trusted the computer: certificates (kept as DER), the two private
// keys (kept exactly as stored, PEM text), the host and system identifiers,
// the Wi-Fi MAC address, the escrow bag and the udid.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handlet/plist/plist_error.hpp"
#include "handlet/plist/value.hpp"
#include "veltrani/result.hpp"

namespace handlet {

// Bytes that must not outlive their use: zeroed when released or overwritten.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(const SecretBytes& other) = default;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    std::span<const std::uint8_t> span() const noexcept { return bytes_; }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }

    bool operator==(const SecretBytes& other) const { return bytes_ == other.bytes_; }

private:
    void wipe() noexcept;
    std::vector<std::uint8_t> bytes_;
};

struct PairingFile {
    std::vector<std::uint8_t> device_certificate;  // DER
    SecretBytes host_private_key;                  // as stored (PEM text)
    std::vector<std::uint8_t> host_certificate;    // DER, the client certificate of lockdown TLS
    SecretBytes root_private_key;                  // as stored; carried, not used
    std::vector<std::uint8_t> root_certificate;    // DER, trust anchor of lockdown TLS
    std::string system_buid;
    std::string host_id;
    std::optional<SecretBytes> escrow_bag;  // carried, not used
    std::string wifi_mac_address;
    std::optional<std::string> udid;

    bool operator==(const PairingFile&) const = default;
};

// The record as stored, before the certificates are normalised to DER.
struct RawPairingFile {
    std::vector<std::uint8_t> device_certificate;
    SecretBytes host_private_key;
    std::vector<std::uint8_t> host_certificate;
    SecretBytes root_private_key;
    std::vector<std::uint8_t> root_certificate;
    std::string system_buid;
    std::string host_id;
    std::optional<SecretBytes> escrow_bag;
    std::string wifi_mac_address;
    std::optional<std::string> udid;
};

// The diagnostic form: PairingFile { device_certificate: <N bytes>, host_private_key: <present>, ... }.
// The private keys and the escrow bag show only as present or absent.
std::string debug_pairing_file(const PairingFile& file);

// Reads the record's keys ("DeviceCertificate", "HostPrivateKey",
// "HostCertificate", "RootPrivateKey", "RootCertificate", "SystemBUID",
// "HostID", "EscrowBag" optional, "WiFiMACAddress", "UDID" optional).
PlistResult<RawPairingFile> read_pairing_file_fields(ByteSpan bytes);
PlistResult<RawPairingFile> read_pairing_file_fields(const PlistValue& value);

enum class PemErrorKind {
    NoSection,        // no section with the label
    MalformedHeader,  // a "-----BEGIN " line without its closing dashes
    NoEndLine,
    InvalidBase64,
    EmptySection,
};

struct PemError {
    PemErrorKind kind;
    std::string message;

    const std::string& to_string() const { return message; }
};

// Normalises each certificate (PEM text or raw DER) to DER; the failure is
// the PEM reader's.
veltrani::Result<PairingFile, PemError> convert_raw_pairing_file(RawPairingFile raw);

// The bytes unchanged when they already are PEM text (UTF-8 with "-----BEGIN"
// and "-----END"); else a PEM section with `label` whose body is the bytes'
// base64 text (when they are base64 text already, with line feeds, carriage
// returns and spaces removed) or their base64 encoding, in 64-character lines.
std::string ensure_pem(ByteSpan bytes, std::string_view label);

// The first section labelled `label` of a PEM text, decoded to DER bytes.
veltrani::Result<std::vector<std::uint8_t>, PemError> read_pem_item(std::string_view pem, std::string_view label);

}  // namespace handlet
