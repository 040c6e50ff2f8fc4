// TLV8 item lists of pair-setup and pair-verify: per item one type byte, one
// length byte and that many value bytes. Lists keep wire order; items of one
// type are never merged here (callers that expect a fragmented value join
// them with join_tlv8_values).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "handlet/error.hpp"
#include "veltrani/result.hpp"

namespace handlet {

// TLV8 item types of remote pairing.
enum class Tlv8Type : std::uint8_t {
    Method = 0,
    Identifier = 1,
    Salt = 2,
    PublicKey = 3,
    Proof = 4,
    EncryptedData = 5,
    State = 6,
    ErrorResponse = 7,
    RetryDelay = 8,
    Certificate = 9,
    Signature = 10,
    Permissions = 11,
    FragmentData = 12,
    FragmentLast = 13,
    SessionId = 14,
    Ttl = 15,
    ExtraData = 16,
    Info = 17,
    Acl = 18,
    Flags = 19,
    ValidationData = 20,
    MfiAuthToken = 21,
    MfiProductType = 22,
    SerialNumber = 23,
    MfiAuthTokenUuid = 24,
    AppFlags = 25,
    OwnershipProof = 26,
    SetupCodeType = 27,
    ProductionData = 28,
    AppInfo = 29,
    Separator = 255,
};
// The name from the table; none for an unlisted code.
std::optional<std::string_view> tlv8_type_name(std::uint8_t code);
// TLV8Entry { tlv_type: State, data: [2] } (an unlisted type renders as its number).
std::string debug_tlv8_entry(std::uint8_t tlv_type, std::span<const std::uint8_t> data);

struct TLV8Entry {
    Tlv8Type tlv_type = Tlv8Type::Method;
    std::vector<std::uint8_t> data;

    bool operator==(const TLV8Entry&) const = default;
};

// The type for a wire byte; none for 30 to 254.
std::optional<Tlv8Type> tlv8_type_from_byte(std::uint8_t byte);

// The wire form. A value longer than 255 bytes goes out as consecutive items
// of its type, 255 bytes each and the remainder last (no caller relies on it:
// they split long values themselves).
std::vector<std::uint8_t> encode_tlv8(std::span<const TLV8Entry> items);

// Reads items until fewer than two bytes remain (a lone trailing byte is
// ignored). An item running past the end fails with MalformedTlv (checked
// before the type); a type byte outside the table with UnknownTlv.
veltrani::Result<std::vector<TLV8Entry>, RemotePairingError> decode_tlv8(std::span<const std::uint8_t> bytes);

// The values of every item of `type`, joined in list order.
std::vector<std::uint8_t> join_tlv8_values(std::span<const TLV8Entry> items, Tlv8Type type);

// TLV8Entry { tlv_type: State, data: [1] }
std::string debug_tlv8(const TLV8Entry& item);

}  // namespace handlet
