/*
 * Converts between typed entries and the TLV8 wire form, in which each item is a type byte, a
 * length byte and up to 255 bytes of value. encode_tlv8 splits longer values into several items of
 * the same type; decode_tlv8 returns the items as they came, and join_tlv8_values puts a split
 * value back together. The debug functions render entries as text for logs.
 */
#include "handlet/rpairing/tlv8.hpp"

#include <algorithm>

#include "veltrani/bytes.hpp"

namespace handlet {

// Accepts 0 to 29 and 255, the same codes that tlv8_type_name can name; a new type has to be added
// in both places.
std::optional<Tlv8Type> tlv8_type_from_byte(std::uint8_t byte) {
    if (byte <= 29 || byte == 255) return static_cast<Tlv8Type>(byte);
    return std::nullopt;
}

std::vector<std::uint8_t> encode_tlv8(std::span<const TLV8Entry> items) {
    std::size_t total = 0;
    // Reserves enough for every header. 300 bytes need two items, 300 + 2 * 2 = 304; an exact
    // multiple such as 255 reserves one header more than it uses.
    for (const auto& item : items) total += item.data.size() + 2 * (item.data.size() / 255 + 1);
    std::vector<std::uint8_t> out;
    out.reserve(total);
    veltrani::ByteWriter w(out);
    for (const auto& item : items) {
        const auto type = static_cast<std::uint8_t>(item.tlv_type);
        const std::span<const std::uint8_t> data(item.data);
        std::size_t at = 0;
        // The body runs at least once, so an empty value still emits its type and a zero length. A
        // value of 300 bytes goes out as items of 255 and 45.
        do {
            const std::size_t n = std::min<std::size_t>(255, data.size() - at);
            w.write_u8(type);
            w.write_u8(static_cast<std::uint8_t>(n));
            w.write_bytes(data.subspan(at, n));
            at += n;
        } while (at < item.data.size());
    }
    return out;
}

veltrani::Result<std::vector<TLV8Entry>, RemotePairingError> decode_tlv8(std::span<const std::uint8_t> bytes) {
    std::vector<TLV8Entry> items;
    veltrani::ByteReader in(bytes);
    // A lone trailing byte is no item and is ignored.
    while (in.has(2)) {
        const std::uint8_t t = *in.read_u8();
        const std::uint8_t l = *in.read_u8();
        const auto value = in.read_bytes(l);
        // Truncation is tested before the type, so a cut-off item of unknown type is reported as
        // malformed. Either error discards the items decoded so far.
        if (!value) return veltrani::err(RemotePairingError::malformed_tlv());
        const auto type = tlv8_type_from_byte(t);
        if (!type) return veltrani::err(RemotePairingError::unknown_tlv(t));
        items.push_back(TLV8Entry{*type, std::vector<std::uint8_t>(value->begin(), value->end())});
    }
    return items;
}

// Joins all items of the type in order, whether or not they are adjacent, so two separate values
// of one type also merge. No match gives an empty vector, the same as an empty value.
std::vector<std::uint8_t> join_tlv8_values(std::span<const TLV8Entry> items, Tlv8Type type) {
    std::vector<std::uint8_t> out;
    for (const auto& item : items) {
        if (item.tlv_type == type) out.insert(out.end(), item.data.begin(), item.data.end());
    }
    return out;
}

std::string debug_tlv8(const TLV8Entry& item) {
    return debug_tlv8_entry(static_cast<std::uint8_t>(item.tlv_type), item.data);
}

std::optional<std::string_view> tlv8_type_name(std::uint8_t code) {
    static constexpr std::string_view names[] = {
        "Method",       "Identifier",     "Salt",         "PublicKey",      "Proof",           "EncryptedData",
        "State",        "ErrorResponse",  "RetryDelay",   "Certificate",    "Signature",       "Permissions",
        "FragmentData", "FragmentLast",   "SessionId",    "Ttl",            "ExtraData",       "Info",
        "Acl",          "Flags",          "ValidationData", "MfiAuthToken", "MfiProductType",  "SerialNumber",
        "MfiAuthTokenUuid", "AppFlags",   "OwnershipProof", "SetupCodeType", "ProductionData", "AppInfo"};
    if (code <= 29) return names[code];
    if (code == 255) return "Separator";
    return std::nullopt;
}

// Type 6 with one byte 1 prints as TLV8Entry { tlv_type: State, data: [1] }; a code without a name
// prints as its number.
std::string debug_tlv8_entry(std::uint8_t tlv_type, std::span<const std::uint8_t> data) {
    std::string s = "TLV8Entry { tlv_type: ";
    if (auto name = tlv8_type_name(tlv_type)) s += *name;
    else s += std::to_string(tlv_type);
    s += ", data: [";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(data[i]);
    }
    s += "] }";
    return s;
}

}  // namespace handlet
