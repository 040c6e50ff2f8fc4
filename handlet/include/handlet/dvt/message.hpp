// Messages of the instruments (DVT) service: a 32-byte message header per
// fragment, then a payload of a 16-byte payload header, an auxiliary block of
// typed arguments and an optional keyed-archive data part. Little-endian.
// The codec is pure over byte spans except read_dvt_message, which pulls one
// whole message (all its fragments) off a stream.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/plist/value.hpp"
#include "handlet/stream/device_stream.hpp"

namespace handlet {

inline constexpr std::uint32_t kDvtMagic = 0x1F3D5B79;
inline constexpr std::uint32_t kDvtMessageHeaderLen = 32;
inline constexpr std::size_t kDvtPayloadHeaderLen = 16;
inline constexpr std::uint32_t kAuxBufferSize = 0x1F0;
inline constexpr std::uint32_t kAuxKeyMarker = 10;
// Largest assembled payload a read accepts; a peer cannot make us allocate more.
inline constexpr std::size_t kMaxDvtMessageSize = 64u << 20;

struct MessageHeader {
    std::uint32_t magic = kDvtMagic;
    std::uint32_t header_len = kDvtMessageHeaderLen;
    std::uint16_t fragment_id = 0;
    std::uint16_t fragment_count = 1;
    std::uint32_t length = 0;  // payload bytes after this header, in this fragment
    std::uint32_t identifier = 0;
    std::uint32_t conversation_index = 0;
    std::int32_t channel = 0;  // local code once read (see read_dvt_message)
    bool expects_reply = false;

    bool operator==(const MessageHeader&) const = default;
};

struct PayloadHeader {
    std::uint8_t msg_type = 2;
    std::uint8_t flags_a = 0;
    std::uint8_t flags_b = 0;
    std::uint8_t reserved = 0;
    std::uint32_t aux_length = 0;
    std::uint32_t total_length = 0;  // aux plus data bytes
    std::uint32_t flags = 0;

    bool operator==(const PayloadHeader&) const = default;
};

struct AuxHeader {
    std::uint32_t buffer_size = 0;
    std::uint32_t unknown = 0;
    std::uint32_t aux_size = 0;
    std::uint32_t unknown2 = 0;

    bool operator==(const AuxHeader&) const = default;
};

enum class AuxKind : std::uint8_t { Null, String, Array, U32, I64, Double, PrimitiveDictionary };

// The wire type code of a kind (Null 10, String 1, Array 2, U32 3, I64 6,
// Double 9, PrimitiveDictionary 0xF0).
std::uint32_t aux_wire_type(AuxKind kind);

struct AuxEntry;

// One typed argument. Only the field of its kind is meaningful.
struct AuxValue {
    AuxKind kind = AuxKind::Null;
    std::string text;                 // String (UTF-8)
    std::vector<std::uint8_t> bytes;  // Array (usually a keyed archive)
    std::uint32_t u32 = 0;            // U32
    std::int64_t i64 = 0;             // I64
    double real = 0.0;                // Double
    std::vector<AuxEntry> entries;    // PrimitiveDictionary

    static AuxValue null();
    static AuxValue string(std::string s);
    static AuxValue array(std::vector<std::uint8_t> b);
    static AuxValue u32_value(std::uint32_t v);
    static AuxValue i64_value(std::int64_t v);
    static AuxValue double_value(double v);
    static AuxValue dictionary(std::vector<AuxEntry> e);

    bool operator==(const AuxValue&) const;
};

// A primitive-dictionary entry: a key value followed by its values.
struct AuxEntry {
    std::vector<AuxValue> key;  // exactly one value
    std::vector<AuxValue> values;

    bool operator==(const AuxEntry&) const = default;
};

// Here, once AuxEntry is complete: building an AuxValue needs its vector of entries.
inline AuxValue AuxValue::null() { return {}; }

struct Aux {
    AuxHeader header;  // as read; the encoder computes its own
    std::vector<AuxValue> values;

    bool operator==(const Aux&) const = default;
};

struct DvtMessage {
    MessageHeader message_header;
    PayloadHeader payload_header;
    std::optional<Aux> aux;
    std::optional<PlistValue> data;
    // The data part's bytes as received (empty for messages built here).
    std::vector<std::uint8_t> raw_data;
};

// --- encoding ---

std::vector<std::uint8_t> encode_message_header(const MessageHeader& header);
std::vector<std::uint8_t> encode_payload_header(const PayloadHeader& header);
// Appends one value in its wire layout, without a key marker. A nested
// primitive dictionary is written empty; a Null writes nothing.
void encode_aux_value(const AuxValue& value, std::vector<std::uint8_t>& out);
// The whole auxiliary block: header 0x1F0, 0, entry byte count, 0, then a key
// marker and a value per argument.
std::vector<std::uint8_t> encode_aux(const std::vector<AuxValue>& values);
// The message as one fragment; lengths are computed, every other header field
// is written as the message holds it. The data is archived with the keyed
// archiver; a value that cannot be archived ends the program.
std::vector<std::uint8_t> encode_dvt_message(const DvtMessage& message);

// The answer to a received message: same identifier, conversation index + 1,
// the wire channel of the received message, no reply expected, `payload` as
// its data part (msg_type 3, or 0 when empty).
std::vector<std::uint8_t> build_dvt_ack(std::int32_t channel, std::uint32_t identifier,
                                        std::uint32_t conversation_index, ByteSpan payload);

// --- decoding ---

// Channel code conversions between the wire and this side: a message that
// opens an exchange (even conversation index) travels on the negated code.
// Negation wraps (INT32_MIN stays itself).
std::int32_t wrapping_negate(std::int32_t code);
std::int32_t dvt_wire_to_local_channel(std::int32_t wire, std::uint32_t conversation_index);

// One value at `offset` (type word included); `offset` moves past it.
DeviceResult<AuxValue> decode_aux_value(ByteSpan block, std::size_t& offset);
DeviceResult<Aux> decode_aux(ByteSpan block);

// Splits an assembled payload into headers, aux and data and decodes them.
DeviceResult<DvtMessage> decode_dvt_payload(const MessageHeader& header, ByteSpan payload);

// Reads one complete message. Fragments of one message must share its
// identifier, channel and fragment count and arrive in order.
asio::awaitable<DeviceResult<DvtMessage>> read_dvt_message(DeviceStream& stream);

// --- typed arguments ---

// A String's text, or an Array holding an archived string.
DeviceResult<std::string> aux_value_text(const AuxValue& value);
// An Array holding an archived dictionary.
DeviceResult<PlistDictionary> aux_value_dictionary(const AuxValue& value);
// A U32 below 2^31 or an I64 within the signed 32-bit range.
DeviceResult<std::int32_t> aux_value_channel_code(const AuxValue& value);

// --- diagnostic forms ---

std::string debug_aux_value(const AuxValue& value);
std::string debug_aux(const Aux& aux);
std::string debug_message_header(const MessageHeader& header);
std::string debug_payload_header(const PayloadHeader& header);
std::string debug_dvt_message(const DvtMessage& message);

}  // namespace handlet
