// RemoteXPC values and messages: the typed object tree that the phone's
// RemoteXPC services speak inside HTTP/2 DATA frames, its exact little-endian
// wire form, and the conversions to and from property-list values. Pure
// functions over bytes: no I/O, no state.
//
// The decoder trusts nothing: every length is checked against the bytes left
// before anything is allocated, nesting is bounded, and a peer-announced
// message body is bounded. The encoder never writes a form that the decoder
// would refuse: a text or key holding a NUL or invalid UTF-8 is an error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/plist/value.hpp"

namespace handlet {

// Message envelope and body magics, little-endian on the wire.
inline constexpr std::uint32_t kXpcMessageMagic = 0x29B00B92;
inline constexpr std::uint32_t kXpcBodyMagic = 0x42133742;
inline constexpr std::uint32_t kXpcBodyVersion = 5;
inline constexpr std::size_t kXpcMessageHeaderSize = 24;
inline constexpr std::size_t kXpcBodyHeaderSize = 8;

// The largest body a peer may announce; the reassembly of a larger one would
// hold its bytes for as long as the peer cares to send them.
inline constexpr std::uint64_t kXpcMaxBodyLength = 16 * 1024 * 1024;
// Arrays, dictionaries and file transfers nested deeper than this are refused
// (the service-discovery reply nests four levels).
inline constexpr std::size_t kXpcMaxDepth = 64;
// Objects decoded through one cursor (one body). A null takes 4 bytes on the
// wire and some hundred in memory, so a body of kXpcMaxBodyLength could
// otherwise grow to about 300 MB; 262,144 objects keep a decode to some tens
// of MB, while the service-discovery reply holds a few thousand.
inline constexpr std::size_t kXpcMaxObjects = 262144;

// Object type words.
enum class XpcKind : std::uint8_t {
    Null,
    Bool,
    Dictionary,
    Array,
    Double,
    Int64,
    UInt64,
    Date,
    String,
    Data,
    Uuid,
    FileTransfer,
};

// "Null", "Bool", ... "FileTransfer".
std::string_view xpc_kind_name(XpcKind kind);

class XPCObject;
struct XpcEntry;

struct XpcNull {
    bool operator==(const XpcNull&) const = default;
};

// A point in time at or after 1970-01-01T00:00:00Z, to the nanosecond: the
// wire field is unsigned, so earlier dates cannot be made at all.
struct XpcDate {
    std::uint64_t unix_nanos = 0;
    bool operator==(const XpcDate&) const = default;
};

using XpcArray = std::vector<XPCObject>;
using XpcData = std::vector<std::uint8_t>;
using XpcUuid = std::array<std::uint8_t, 16>;  // wire order

// Text keys in insertion order; inserting a present key replaces its value
// and keeps its first position. Lookups go through an index so that a peer's
// large dictionary decodes in linear time.
class XpcDictionary {
public:
    using const_iterator = std::vector<XpcEntry>::const_iterator;

    XpcDictionary();
    XpcDictionary(const XpcDictionary&);
    XpcDictionary(XpcDictionary&&) noexcept;
    XpcDictionary& operator=(const XpcDictionary&);
    XpcDictionary& operator=(XpcDictionary&&) noexcept;
    ~XpcDictionary();

    void insert(std::string key, XPCObject value);
    // Chaining form for building requests.
    XpcDictionary& set(std::string key, XPCObject value) &;
    XpcDictionary&& set(std::string key, XPCObject value) &&;

    const XPCObject* get(std::string_view key) const;
    std::size_t size() const noexcept;
    bool empty() const noexcept;
    const std::vector<XpcEntry>& entries() const noexcept { return entries_; }
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;

    // Same entries in the same order.
    friend bool operator==(const XpcDictionary& a, const XpcDictionary& b);

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };
    std::vector<XpcEntry> entries_;
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

// A file-transfer reference: the transfer's message id and one owned object.
class XpcFileTransfer {
public:
    XpcFileTransfer(std::uint64_t msg_id, XPCObject data);
    XpcFileTransfer(const XpcFileTransfer& other);
    XpcFileTransfer(XpcFileTransfer&&) noexcept = default;
    XpcFileTransfer& operator=(const XpcFileTransfer& other);
    XpcFileTransfer& operator=(XpcFileTransfer&&) noexcept = default;
    ~XpcFileTransfer();

    std::uint64_t msg_id = 0;
    // A moved-from transfer reads as holding Null.
    const XPCObject& data() const;
    XPCObject& data();

    friend bool operator==(const XpcFileTransfer& a, const XpcFileTransfer& b);

private:
    std::unique_ptr<XPCObject> data_;  // null only after a move
};

class XPCObject {
public:
    // Alternatives in the order of XpcKind.
    using Storage = std::variant<XpcNull, bool, XpcDictionary, XpcArray, double, std::int64_t, std::uint64_t, XpcDate,
                                 std::string, XpcData, XpcUuid, XpcFileTransfer>;

    XPCObject() = default;  // Null
    XPCObject(XpcDictionary d) : v_(std::in_place_index<2>, std::move(d)) {}
    XPCObject(XpcArray a) : v_(std::in_place_index<3>, std::move(a)) {}

    static XPCObject null() { return XPCObject(); }
    static XPCObject boolean(bool b) { return XPCObject(Storage(std::in_place_index<1>, b)); }
    static XPCObject real(double d) { return XPCObject(Storage(std::in_place_index<4>, d)); }
    static XPCObject int64(std::int64_t n) { return XPCObject(Storage(std::in_place_index<5>, n)); }
    static XPCObject uint64(std::uint64_t n) { return XPCObject(Storage(std::in_place_index<6>, n)); }
    static XPCObject date(XpcDate d) { return XPCObject(Storage(std::in_place_index<7>, d)); }
    // Texts must be UTF-8 without NUL to encode; see encode_xpc_object.
    static XPCObject string(std::string s) { return XPCObject(Storage(std::in_place_index<8>, std::move(s))); }
    static XPCObject data(XpcData bytes) { return XPCObject(Storage(std::in_place_index<9>, std::move(bytes))); }
    static XPCObject uuid(const XpcUuid& u) { return XPCObject(Storage(std::in_place_index<10>, u)); }
    static XPCObject file_transfer(std::uint64_t msg_id, XPCObject data);

    XpcKind kind() const noexcept { return static_cast<XpcKind>(v_.index()); }
    bool is(XpcKind k) const noexcept { return kind() == k; }

    std::optional<bool> as_bool() const;
    std::optional<double> as_double() const;
    std::optional<std::int64_t> as_int64() const;
    std::optional<std::uint64_t> as_uint64() const;
    std::optional<XpcDate> as_date() const;
    const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    const XpcData* as_data() const { return std::get_if<XpcData>(&v_); }
    const XpcUuid* as_uuid() const { return std::get_if<XpcUuid>(&v_); }
    const XpcDictionary* as_dictionary() const { return std::get_if<XpcDictionary>(&v_); }
    XpcDictionary* as_dictionary() { return std::get_if<XpcDictionary>(&v_); }
    const XpcArray* as_array() const { return std::get_if<XpcArray>(&v_); }
    XpcArray* as_array() { return std::get_if<XpcArray>(&v_); }
    const XpcFileTransfer* as_file_transfer() const { return std::get_if<XpcFileTransfer>(&v_); }

    const Storage& storage() const noexcept { return v_; }

    friend bool operator==(const XPCObject& a, const XPCObject& b) { return a.v_ == b.v_; }

private:
    explicit XPCObject(Storage s) : v_(std::move(s)) {}
    Storage v_;
};

struct XpcEntry {
    std::string key;
    XPCObject value;
    bool operator==(const XpcEntry&) const = default;
};

// ---------------------------------------------------------------- flags

inline constexpr std::uint32_t kXpcFlagAlwaysSet = 0x00000001;
inline constexpr std::uint32_t kXpcFlagData = 0x00000100;
inline constexpr std::uint32_t kXpcFlagWantingReply = 0x00010000;
inline constexpr std::uint32_t kXpcFlagReply = 0x00020000;
inline constexpr std::uint32_t kXpcFlagInitHandshake = 0x00400000;

// One flag of the message flag word, or any word as Custom.
struct XPCFlag {
    enum class Kind : std::uint8_t { AlwaysSet, DataFlag, WantingReply, Reply, InitHandshake, Custom };
    Kind kind = Kind::Custom;
    std::uint32_t custom = 0;  // the word of Custom

    static constexpr XPCFlag always_set() { return {Kind::AlwaysSet, 0}; }
    static constexpr XPCFlag data_flag() { return {Kind::DataFlag, 0}; }
    static constexpr XPCFlag wanting_reply() { return {Kind::WantingReply, 0}; }
    static constexpr XPCFlag reply() { return {Kind::Reply, 0}; }
    static constexpr XPCFlag init_handshake() { return {Kind::InitHandshake, 0}; }
    static constexpr XPCFlag custom_word(std::uint32_t word) { return {Kind::Custom, word}; }

    constexpr std::uint32_t bits() const {
        switch (kind) {
            case Kind::AlwaysSet: return kXpcFlagAlwaysSet;
            case Kind::DataFlag: return kXpcFlagData;
            case Kind::WantingReply: return kXpcFlagWantingReply;
            case Kind::Reply: return kXpcFlagReply;
            case Kind::InitHandshake: return kXpcFlagInitHandshake;
            case Kind::Custom: return custom;
        }
        return custom;
    }
    constexpr bool operator==(const XPCFlag&) const = default;
};

// The union of both flags' bits; `change` becomes Custom of that union, so
// repeated calls accumulate a flag word in place.
std::uint32_t combine_xpc_flags(XPCFlag& change, XPCFlag add);

// ---------------------------------------------------------------- messages

struct XPCMessage {
    std::uint32_t flags = 0;                  // sent and received unchanged
    std::optional<std::uint64_t> message_id;  // set by the decoder; the encoder takes its own argument
    std::optional<XPCObject> message;         // the body
    bool operator==(const XPCMessage&) const = default;
};

// Reading position in a byte buffer.
struct XpcCursor {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
    std::size_t objects = 0;  // decoded so far, against kXpcMaxObjects
};

// Appends the object's wire form. Fails with Xpc(InvalidCString) for a text
// or key holding a NUL or invalid UTF-8, and IntegerOverflow for a length
// beyond the 32-bit fields; the buffer then holds a partial form to discard.
DeviceResult<void> encode_xpc_object(const XPCObject& object, std::vector<std::uint8_t>& out);
// Body magic, version 5, the object.
DeviceResult<std::vector<std::uint8_t>> encode_xpc_body(const XPCObject& object);
// The 24-byte envelope (magic, flags, body length, `message_id`) and the body
// when the message has one; the message's own id is ignored.
DeviceResult<std::vector<std::uint8_t>> encode_xpc_message(XPCMessage message, std::uint64_t message_id);

// Reads one object and leaves the cursor after it and its padding. Short
// input fails with Socket (unexpected end, "failed to fill whole buffer") and
// moves the cursor to the end; nesting beyond kXpcMaxDepth, or more than
// kXpcMaxObjects objects through this cursor, fails with Xpc(MalformedXpc).
DeviceResult<XPCObject> decode_xpc_object(XpcCursor& cursor);
// Body magic and version, then one object; bytes after it are ignored.
DeviceResult<XPCObject> decode_xpc_body(std::span<const std::uint8_t> bytes);
// The first whole message at the front of `bytes` (its size is 24 + the body
// length of its header; bytes after it are ignored). Fewer than 24 bytes:
// NotEnoughBytes; body not yet complete: CdTunnel(SizeMismatch); wrong magic
// or a body length above kXpcMaxBodyLength: Xpc(MalformedXpc).
DeviceResult<XPCMessage> decode_xpc_message(std::span<const std::uint8_t> bytes);

// Never fails. Null becomes the empty text, Uuid its lower-case hyphenated
// text, FileTransfer a dictionary {"msg_id": unsigned integer, "data": ...}.
PlistValue convert_xpc_to_plist(const XPCObject& object);
// Integers become Int64 when they fit, else UInt64; dates at or after 1970
// become Date. Fails with Xpc(InvalidCString) for a text or key that cannot
// be encoded, and Xpc(MalformedXpc) for a uid or a date before 1970.
DeviceResult<XPCObject> convert_plist_to_xpc(PlistValue value);
XPCObject make_xpc_text(std::string_view text);

// The 36-character lower-case hyphenated form.
std::string format_xpc_uuid(const XpcUuid& uuid);

// Debug forms for log lines: Bool(true), String("abc"),
// Dictionary({"k": UInt64(7)}), FileTransfer { msg_id: 1, data: Null }, and
// XPCMessage { flags: [AlwaysSet | DataFlag], message_id: Some(1), message: None }.
std::string format_xpc_object(const XPCObject& object);
std::string format_xpc_flags(std::uint32_t flags);
std::string format_xpc_message(const XPCMessage& message);

// --- inline definitions that need XpcEntry complete ---

inline std::size_t XpcDictionary::size() const noexcept { return entries_.size(); }
inline bool XpcDictionary::empty() const noexcept { return entries_.empty(); }
inline XpcDictionary::const_iterator XpcDictionary::begin() const noexcept { return entries_.begin(); }
inline XpcDictionary::const_iterator XpcDictionary::end() const noexcept { return entries_.end(); }
inline XpcDictionary& XpcDictionary::set(std::string key, XPCObject value) & {
    insert(std::move(key), std::move(value));
    return *this;
}
inline XpcDictionary&& XpcDictionary::set(std::string key, XPCObject value) && {
    insert(std::move(key), std::move(value));
    return std::move(*this);
}

}  // namespace handlet
