/*
 * Reads a pairing record from a property list and turns it into a PairingFile with its
 * certificates as decoded bytes. Bytes are parsed to a value, the value is decoded field by field
 * into a RawPairingFile, and convert_raw_pairing_file then passes each certificate through
 * ensure_pem and read_pem_item. Private keys and the escrow bag are kept in SecretBytes, which
 * overwrites its buffer on assignment and destruction, and the parsed value is wiped once its
 * fields have been copied out.
 */
#include "handlet/plist/pairing_file.hpp"

#include <openssl/crypto.h>

#include <array>

#include "handlet/plist/codec.hpp"
#include "handlet/plist/record.hpp"
#include "text_util.hpp"

namespace handlet {

// ------------------------------------------------------------ secret bytes

void SecretBytes::wipe() noexcept {
    // Zeroes the contents but leaves the length as it was. OPENSSL_cleanse is used because a
    // compiler may drop a plain memset on memory that is about to be freed.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    // Without this test a self-assignment would zero the very bytes it is about to copy.
    if (this != &other) {
        // The old secret goes first, because the vector assignment may free its buffer or
        // overwrite just part of it.
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        // A moved-from vector is only promised to be in some valid state; clearing it makes the
        // source report empty.
        other.bytes_.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

// ------------------------------------------------------------------- reading

namespace {

// The values double as indexes into kKeys, and decode_plist_record hands them back to the field
// handler. A new field needs its enumerator, its table row at the same position and a case in the
// handler.
enum Field : std::size_t {
    kDeviceCertificate,
    kHostPrivateKey,
    kHostCertificate,
    kRootPrivateKey,
    kRootCertificate,
    kSystemBuid,
    kHostId,
    kEscrowBag,
    kWifiMac,
    kUdid,
    kFieldCount,
};

// The flag marks a key as required. Only EscrowBag and UDID may be left out.
constexpr std::array<PlistRecordKey, kFieldCount> kKeys = {{
    {"DeviceCertificate", true},
    {"HostPrivateKey", true},
    {"HostCertificate", true},
    {"RootPrivateKey", true},
    {"RootCertificate", true},
    {"SystemBUID", true},
    {"HostID", true},
    {"EscrowBag", false},
    {"WiFiMACAddress", true},
    {"UDID", false},
}};

}  // namespace

// The handler below writes straight into raw, one call per declared key found. The first field
// that fails ends the decoding, and the partly filled raw is dropped with it.
PlistResult<RawPairingFile> read_pairing_file_fields(const PlistValue& value) {
    RawPairingFile raw;
    auto bytes = [](const PlistValue& v, std::vector<std::uint8_t>& out) -> PlistResult<void> {
        auto r = decode_plist_bytes_field(v);
        if (!r) return veltrani::err(std::move(r).error());
        out = std::move(r).value();
        return {};
    };
    auto secret = [](const PlistValue& v, SecretBytes& out) -> PlistResult<void> {
        auto r = decode_plist_bytes_field(v);
        if (!r) return veltrani::err(std::move(r).error());
        out = SecretBytes(std::move(r).value());
        return {};
    };
    auto text = [](const PlistValue& v, std::string& out) -> PlistResult<void> {
        auto r = decode_plist_text_field(v);
        if (!r) return veltrani::err(std::move(r).error());
        out = std::move(r).value();
        return {};
    };
    auto handler = [&](std::size_t index, const PlistValue& v) -> PlistResult<void> {
        switch (index) {
            case kDeviceCertificate: return bytes(v, raw.device_certificate);
            case kHostPrivateKey: return secret(v, raw.host_private_key);
            case kHostCertificate: return bytes(v, raw.host_certificate);
            case kRootPrivateKey: return secret(v, raw.root_private_key);
            case kRootCertificate: return bytes(v, raw.root_certificate);
            case kSystemBuid: return text(v, raw.system_buid);
            case kHostId: return text(v, raw.host_id);
            case kEscrowBag: {
                // The optional is filled before decoding so that there is an object to write into.
                // An escrow bag that is there but empty thus still counts as present.
                raw.escrow_bag.emplace();
                return secret(v, *raw.escrow_bag);
            }
            case kWifiMac: return text(v, raw.wifi_mac_address);
            case kUdid: {
                raw.udid.emplace();
                return text(v, *raw.udid);
            }
            default: return {};
        }
    };
    auto r = decode_plist_record(value, kKeys, handler);
    if (!r) return veltrani::err(std::move(r).error());
    return raw;
}

namespace {

// The parsed record holds copies of the private keys; clear them before the
// value is released.
void wipe_value(PlistValue& v) {
    // Arrays and dictionaries are walked down to their data values, which are overwritten in place
    // and keep their size.
    if (PlistData* d = v.as_data()) {
        if (!d->empty()) OPENSSL_cleanse(d->data(), d->size());
    } else if (PlistArray* a = v.as_array()) {
        for (PlistValue& x : *a) wipe_value(x);
    } else if (PlistDictionary* dict = v.as_dict()) {
        for (std::size_t i = 0; i < dict->size(); ++i) wipe_value(dict->value_at(i));
    }
}

}  // namespace

PlistResult<RawPairingFile> read_pairing_file_fields(ByteSpan bytes) {
    auto v = parse_plist_value(bytes);
    if (!v) return veltrani::err(std::move(v).error());
    auto raw = read_pairing_file_fields(*v);
    // Runs whether or not the fields were accepted. The result isn't touched, because
    // decode_plist_bytes_field returned copies; wiping before that call would leave zeroed keys in
    // it.
    wipe_value(*v);
    return raw;
}

// ----------------------------------------------------------------------- PEM

std::string ensure_pem(ByteSpan bytes, std::string_view label) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const bool utf8 = detail::is_valid_utf8(bytes);
    if (utf8 && text.find("-----BEGIN") != std::string_view::npos && text.find("-----END") != std::string_view::npos)
        return std::string(text);

    std::string body;
    // Only the character set is judged here. Where '=' stands and how many symbols there are is
    // left to base64_decode.
    bool base64_text = utf8;
    if (utf8) {
        for (char c : text) {
            const bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                             c == '/' || c == '=';
            if (!b64 && !detail::is_space(c)) {
                base64_text = false;
                break;
            }
        }
    }
    if (base64_text) {
        for (char c : text)
            if (c != '\n' && c != '\r' && c != ' ') body.push_back(c);
    } else {
        body = detail::base64_encode(bytes);
    }

    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    // Empty input gives a section with a blank body, which read_pem_item later reports as
    // EmptySection.
    if (body.empty()) {
        out += '\n';
    } else {
        // Lines hold 64 characters, and append stops at the end of body, so 100 characters become
        // lines of 64 and 36.
        for (std::size_t i = 0; i < body.size(); i += 64) {
            out.append(body, i, 64);
            out += '\n';
        }
    }
    out += "-----END " + std::string(label) + "-----";
    return out;
}

// Returns the decoded body of the first section named label. Sections with other names are stepped
// over, but they still have to be well formed: one without an end line fails the whole search,
// even if a matching section follows.
veltrani::Result<std::vector<std::uint8_t>, PemError> read_pem_item(std::string_view pem, std::string_view label) {
    std::size_t at = 0;
    while (true) {
        const std::size_t begin = pem.find("-----BEGIN ", at);
        if (begin == std::string_view::npos)
            return veltrani::err(PemError{PemErrorKind::NoSection, "no " + std::string(label) + " section found in PEM text"});
        // 11 is the length of "-----BEGIN " with its space; the 5 added further down skips the
        // dashes that close the header.
        const std::size_t name_at = begin + 11;
        const std::size_t name_end = pem.find("-----", name_at);
        if (name_end == std::string_view::npos)
            return veltrani::err(PemError{PemErrorKind::MalformedHeader, "malformed PEM section header"});
        const std::string_view name = pem.substr(name_at, name_end - name_at);
        const std::size_t body_at = name_end + 5;
        const std::string end_line = "-----END " + std::string(name) + "-----";
        const std::size_t end = pem.find(end_line, body_at);
        if (end == std::string_view::npos)
            return veltrani::err(PemError{PemErrorKind::NoEndLine, "PEM section " + std::string(name) + " has no end line"});
        if (name == label) {
            auto der = detail::base64_decode(pem.substr(body_at, end - body_at));
            if (!der)
                return veltrani::err(
                    PemError{PemErrorKind::InvalidBase64, "invalid base64 in PEM section " + std::string(label)});
            if (der->empty())
                return veltrani::err(PemError{PemErrorKind::EmptySection, "empty PEM section " + std::string(label)});
            return std::move(*der);
        }
        // Continuing behind the end line keeps the search from finding the same section again.
        at = end + end_line.size();
    }
}

veltrani::Result<PairingFile, PemError> convert_raw_pairing_file(RawPairingFile raw) {
    PairingFile out;
    // The two arrays are paired by index, so both must keep the same order.
    std::vector<std::uint8_t>* certs[] = {&raw.device_certificate, &raw.host_certificate, &raw.root_certificate};
    std::vector<std::uint8_t>* dest[] = {&out.device_certificate, &out.host_certificate, &out.root_certificate};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string pem = ensure_pem(*certs[i], "CERTIFICATE");
        VELTRANI_TRY_ASSIGN(*dest[i], read_pem_item(pem, "CERTIFICATE"));
    }
    // The keys are handed over in whatever encoding the record held; only certificates are decoded
    // here.
    out.host_private_key = std::move(raw.host_private_key);
    out.root_private_key = std::move(raw.root_private_key);
    out.system_buid = std::move(raw.system_buid);
    out.host_id = std::move(raw.host_id);
    out.escrow_bag = std::move(raw.escrow_bag);
    out.wifi_mac_address = std::move(raw.wifi_mac_address);
    out.udid = std::move(raw.udid);
    return out;
}

// Keys and the escrow bag are shown only as present or absent and certificates only as a byte
// count, which keeps their contents out of the text. A key counts as absent when it is empty, the
// escrow bag when its optional is unset.
std::string debug_pairing_file(const PairingFile& f) {
    auto bytes = [](const std::vector<std::uint8_t>& b) { return "<" + std::to_string(b.size()) + " bytes>"; };
    auto present = [](bool p) { return std::string(p ? "<present>" : "<absent>"); };
    std::string s = "PairingFile { device_certificate: " + bytes(f.device_certificate);
    s += ", host_private_key: " + present(!f.host_private_key.empty());
    s += ", host_certificate: " + bytes(f.host_certificate);
    s += ", root_private_key: " + present(!f.root_private_key.empty());
    s += ", root_certificate: " + bytes(f.root_certificate);
    s += ", system_buid: " + debug_quote(f.system_buid);
    s += ", host_id: " + debug_quote(f.host_id);
    s += ", escrow_bag: " + present(f.escrow_bag.has_value());
    s += ", wifi_mac_address: " + debug_quote(f.wifi_mac_address);
    s += ", udid: " + (f.udid ? "Some(" + debug_quote(*f.udid) + ")" : std::string("None"));
    s += " }";
    return s;
}

}  // namespace handlet
