// The DNS message codec of the mDNS querier: the header, questions and the
// records it uses (PTR, SRV, TXT, A, AAAA; any other type keeps its data as
// bytes). Names are dotted text ending in "."; a "." or "\" inside a label is
// escaped with "\". Pure functions over bytes, bounded for any input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltrani/result.hpp"

namespace handlet::mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;

// Largest datagram read or decoded (the largest UDP payload).
inline constexpr std::size_t kMaxMessageSize = 65535;
inline constexpr std::size_t kMaxNameWireLength = 255;
inline constexpr std::size_t kMaxLabelLength = 63;

struct Question {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t qclass = kClassIn;
    bool unicast_response = false;  // the top bit of the class (QU)

    bool operator==(const Question&) const = default;
};

struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;

    bool operator==(const SrvData&) const = default;
};

struct TxtData {
    std::vector<std::string> strings;
    bool operator==(const TxtData&) const = default;
};

struct PtrData {
    std::string target;
    bool operator==(const PtrData&) const = default;
};

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;
// Record data of a type this codec does not read.
using OpaqueData = std::vector<std::uint8_t>;

using RecordData = std::variant<OpaqueData, Ipv4Bytes, Ipv6Bytes, PtrData, SrvData, TxtData>;

struct ResourceRecord {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t rclass = kClassIn;
    bool cache_flush = false;  // the top bit of the class
    std::uint32_t ttl = 0;
    RecordData data;

    bool operator==(const ResourceRecord&) const = default;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> authorities;
    std::vector<ResourceRecord> additionals;

    bool is_response() const { return (flags & 0x8000) != 0; }
    bool operator==(const Message&) const = default;
};

enum class DecodeError {
    TooLong,       // more than kMaxMessageSize bytes
    Truncated,     // a field runs past the end
    BadName,       // a label or pointer that breaks the name rules
    BadRecord,     // record data that does not match its type or length
};
std::string_view decode_error_text(DecodeError e);

veltrani::Result<Message, DecodeError> decode_message(std::span<const std::uint8_t> bytes);

enum class EncodeError {
    BadName,   // an empty label, a label over 63 bytes or a name over 255
    TooLong,   // the message would exceed kMaxMessageSize
};

// Writes names without compression.
veltrani::Result<std::vector<std::uint8_t>, EncodeError> encode_message(const Message& message);

// A query (id 0, flags 0) for the given questions.
veltrani::Result<std::vector<std::uint8_t>, EncodeError> encode_query(const std::vector<Question>& questions);

// Name comparison as DNS does it: ASCII letters match either case.
bool names_equal(std::string_view a, std::string_view b);
// The lower-case form, for use as a key.
std::string name_key(std::string_view name);

// The first label of a name (unescaped), and the rest after it ("" for a
// single label). Used to tell an instance's own label from its service type.
std::string first_label(std::string_view name);
std::string_view after_first_label(std::string_view name);

}  // namespace handlet::mdns
