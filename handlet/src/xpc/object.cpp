// XPC objects: value type, wire encoder and decoder, property-list conversions.
#include "handlet/xpc/object.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "veltrani/bytes.hpp"
#include "veltrani/log.hpp"
#include "veltrani/utf8.hpp"

namespace handlet {
namespace {

// Turns trees of typed values into a little-endian byte form padded to 4 bytes, reads that form
// back, and converts the same trees to and from property lists. Outgoing data passes from
// encode_xpc_message through encode_xpc_body to encode_into, which calls itself for nested values;
// incoming data takes the mirror path and ends in decode_at. All decoding steps share one
// XpcCursor, which holds the read position and a running object count, so limits apply to the
// whole tree and not to one branch. Failures travel up as DeviceResult errors. Text is checked for
// UTF-8 and NUL bytes in both directions, so whatever is encoded can also be decoded.
constexpr std::string_view kLogTarget = "handlet::xpc";

// These words open every encoded object, and encode_into and decode_at share them, so a new kind
// needs a constant here and a case in both switches.
constexpr std::uint32_t kTypeNull = 0x00001000;
constexpr std::uint32_t kTypeBool = 0x00002000;
constexpr std::uint32_t kTypeInt64 = 0x00003000;
constexpr std::uint32_t kTypeUInt64 = 0x00004000;
constexpr std::uint32_t kTypeDouble = 0x00005000;
constexpr std::uint32_t kTypeDate = 0x00007000;
constexpr std::uint32_t kTypeData = 0x00008000;
constexpr std::uint32_t kTypeString = 0x00009000;
constexpr std::uint32_t kTypeUuid = 0x0000A000;
constexpr std::uint32_t kTypeArray = 0x0000E000;
constexpr std::uint32_t kTypeDictionary = 0x0000F000;
constexpr std::uint32_t kTypeFileTransfer = 0x0001A000;

// Bytes needed to reach the next multiple of 4. For n = 5 this is (4 - 1) % 4 = 3; for n = 8 the
// outer modulo turns 4 into 0, so aligned data gets no extra word.
std::size_t padding_of(std::size_t n) { return (4 - n % 4) % 4; }

// A text that reads back: UTF-8 and no NUL (the NUL ends it on the wire).
bool encodable_text(std::string_view s) { return s.find('\0') == std::string_view::npos && veltrani::utf8::is_valid(s); }

DeviceError invalid_text() { return DeviceError::xpc(XpcError::invalid_cstring()); }

// Besides building the error, this moves the cursor to the end, so a caller that keeps using the
// cursor finds nothing left rather than reading from the middle of a broken object.
DeviceError short_input(XpcCursor& cursor) {
    cursor.pos = cursor.bytes.size();
    return DeviceError::socket(IoError::make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
}

// ------------------------------------------------------------------ encoding

DeviceResult<void> encode_into(const XPCObject& object, std::vector<std::uint8_t>& out);

// Writes a length word, the text, its NUL and the padding. The length counts the NUL but not the
// padding: "abcd" gives length 5, then 5 bytes and 3 zeros, 12 bytes in all.
DeviceResult<void> encode_text(std::string_view s, std::vector<std::uint8_t>& out) {
    veltrani::ByteWriter w(out);
    if (!encodable_text(s)) return veltrani::err(invalid_text());
    // The largest 32-bit size is refused too, because the NUL adds one and the sum must still fit
    // the length word.
    if (s.size() >= std::numeric_limits<std::uint32_t>::max()) return veltrani::err(DeviceError::integer_overflow());
    const std::size_t n = s.size() + 1;
    w.write_le32(static_cast<std::uint32_t>(n));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    w.write_zeros(padding_of(n));
    return {};
}

// Arrays and dictionaries: the byte length of their content goes before it.
template <class F>
DeviceResult<void> encode_container(std::uint32_t type, std::size_t count, std::vector<std::uint8_t>& out,
                                    F&& content) {
    if (count > std::numeric_limits<std::uint32_t>::max()) return veltrani::err(DeviceError::integer_overflow());
    // The content is built in its own buffer because its length must be written first. If an
    // element fails, the function returns before out has been touched.
    std::vector<std::uint8_t> inner;
    // The count is part of the measured content, so an empty container has length 4, not 0, and
    // takes 12 bytes with its type word.
    veltrani::ByteWriter(inner).write_le32(static_cast<std::uint32_t>(count));
    if (auto r = content(inner); !r) return r;
    if (inner.size() > std::numeric_limits<std::uint32_t>::max()) return veltrani::err(DeviceError::integer_overflow());
    veltrani::ByteWriter w(out);
    w.write_le32(type);
    w.write_le32(static_cast<std::uint32_t>(inner.size()));
    out.insert(out.end(), inner.begin(), inner.end());
    return {};
}

// Appends one object to out and recurses for containers and file transfers. Each object takes a
// multiple of 4 bytes, which lets padding be worked out from an item's own size instead of its
// position in the buffer. After an error out may hold part of an object, so callers should discard
// it.
DeviceResult<void> encode_into(const XPCObject& object, std::vector<std::uint8_t>& out) {
    veltrani::ByteWriter w(out);
    switch (object.kind()) {
        case XpcKind::Null:
            w.write_le32(kTypeNull);
            return {};
        case XpcKind::Bool:
            w.write_le32(kTypeBool);
            out.push_back(*object.as_bool() ? 1 : 0);
            // The value takes one byte; three zeros fill the word that decode_at reads as a unit.
            w.write_zeros(3);
            return {};
        case XpcKind::Int64:
            w.write_le32(kTypeInt64);
            w.write_le64(static_cast<std::uint64_t>(*object.as_int64()));
            return {};
        case XpcKind::UInt64:
            w.write_le32(kTypeUInt64);
            w.write_le64(*object.as_uint64());
            return {};
        case XpcKind::Double: {
            w.write_le32(kTypeDouble);
            const double d = *object.as_double();
            std::uint64_t bits = 0;
            // Copies the bit pattern, so NaN payloads and negative zero are kept and no aliasing
            // rule is broken.
            std::memcpy(&bits, &d, sizeof bits);
            w.write_le64(bits);
            return {};
        }
        case XpcKind::Date:
            w.write_le32(kTypeDate);
            w.write_le64(object.as_date()->unix_nanos);
            return {};
        case XpcKind::Data: {
            const auto& data = *object.as_data();
            // Checked before the type word is written, since the length has to fit 32 bits.
            if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
                return veltrani::err(DeviceError::integer_overflow());
            }
            w.write_le32(kTypeData);
            w.write_le32(static_cast<std::uint32_t>(data.size()));
            out.insert(out.end(), data.begin(), data.end());
            w.write_zeros(padding_of(data.size()));
            return {};
        }
        case XpcKind::String: {
            const auto& s = *object.as_string();
            if (!encodable_text(s)) return veltrani::err(invalid_text());  // before the type word goes out
            w.write_le32(kTypeString);
            return encode_text(s, out);
        }
        case XpcKind::Uuid: {
            w.write_le32(kTypeUuid);
            // A UUID has a fixed size of 16 bytes, so it needs neither a length word nor padding.
            const auto& u = *object.as_uuid();
            out.insert(out.end(), u.begin(), u.end());
            return {};
        }
        case XpcKind::Array: {
            const auto& array = *object.as_array();
            return encode_container(kTypeArray, array.size(), out, [&](std::vector<std::uint8_t>& inner) {
                for (const auto& element : array) {
                    if (auto r = encode_into(element, inner); !r) return r;
                }
                return DeviceResult<void>{};
            });
        }
        case XpcKind::Dictionary: {
            const auto& dict = *object.as_dictionary();
            return encode_container(kTypeDictionary, dict.size(), out, [&](std::vector<std::uint8_t>& inner) {
                for (const auto& [key, value] : dict) {
                    // Keys carry no length word, so the NUL is the only mark of where a key ends;
                    // a NUL inside the key would cut it short and shift everything after it.
                    if (!encodable_text(key)) return DeviceResult<void>(veltrani::err(invalid_text()));
                    inner.insert(inner.end(), key.begin(), key.end());
                    inner.push_back(0);
                    // The padding counts the key and its NUL: "ab" takes 3 bytes and one zero, so
                    // the value's type word starts on a 4-byte boundary.
                    veltrani::ByteWriter(inner).write_zeros(padding_of(key.size() + 1));
                    if (auto r = encode_into(value, inner); !r) return r;
                }
                return DeviceResult<void>{};
            });
        }
        case XpcKind::FileTransfer: {
            const auto& ft = *object.as_file_transfer();
            w.write_le32(kTypeFileTransfer);
            w.write_le64(ft.msg_id);
            // The payload is a complete object with its own type word, placed directly after the
            // id without a length.
            return encode_into(ft.data(), out);
        }
    }
    return {};
}

// ------------------------------------------------------------------ decoding

bool take(XpcCursor& c, std::size_t n, const std::uint8_t*& p) {
    // Hands out a pointer into the input, without copying, and moves the cursor past the n bytes.
    // When fewer than n are left, both p and the cursor stay as they were. The pointer is good
    // only as long as the input buffer lives.
    veltrani::ByteReader reader(c.bytes, c.pos);
    auto taken = reader.read_bytes(n);
    if (!taken) return false;
    p = taken->data();
    c.pos = reader.position();
    return true;
}

// Padding may run past the end of the input on the last object; that only
// means there is nothing more to read.
void skip_padding(XpcCursor& c, std::size_t n) { c.pos = std::min(c.bytes.size(), c.pos + padding_of(n)); }

DeviceResult<XPCObject> decode_at(XpcCursor& c, std::size_t depth);

DeviceResult<std::uint32_t> read_u32(XpcCursor& c) {
    const std::uint8_t* p = nullptr;
    if (!take(c, 4, p)) return veltrani::err(short_input(c));
    return veltrani::load_le32(p);
}

DeviceResult<std::uint64_t> read_u64(XpcCursor& c) {
    const std::uint8_t* p = nullptr;
    if (!take(c, 8, p)) return veltrani::err(short_input(c));
    return veltrani::load_le64(p);
}

// A length word, then that many bytes (checked against what is left before
// any buffer is made), then the padding.
DeviceResult<std::span<const std::uint8_t>> read_sized(XpcCursor& c) {
    auto n = read_u32(c);
    if (!n) return veltrani::err(std::move(n).error());
    const std::uint8_t* p = nullptr;
    if (!take(c, *n, p)) return veltrani::err(short_input(c));
    // The padding bytes are stepped over without a look at their values. A length of 5 moves the
    // cursor 8 bytes past the length word, or to the end of the input if that comes first.
    skip_padding(c, *n);
    return std::span<const std::uint8_t>(p, *n);
}

// Reads one object and recurses for nested ones. The outermost object has depth 0, and each
// container or file transfer passes depth + 1 to its children. A container is refused at depth
// kXpcMaxDepth, while a plain value is still accepted there, which bounds the recursion and so the
// stack used by hostile or broken input.
DeviceResult<XPCObject> decode_at(XpcCursor& c, std::size_t depth) {
    // The count sits in the cursor and covers every nested value, so many small objects spread
    // over different branches still reach the limit.
    if (++c.objects > kXpcMaxObjects) {
        veltrani::log::warn(kLogTarget, "xpc body holds more than " + std::to_string(kXpcMaxObjects) +
                                            " objects — refused");
        // Nothing more can be read through this cursor after the refusal.
        c.pos = c.bytes.size();
        return veltrani::err(DeviceError::xpc(XpcError::malformed_xpc()));
    }
    auto type = read_u32(c);
    if (!type) return veltrani::err(std::move(type).error());
    switch (*type) {
        case kTypeNull: return XPCObject::null();
        case kTypeBool: {
            const std::uint8_t* p = nullptr;
            if (!take(c, 4, p)) return veltrani::err(short_input(c));
            // Any non-zero first byte counts as true; the other three are padding and are not
            // examined.
            return XPCObject::boolean(p[0] != 0);
        }
        case kTypeInt64: {
            auto v = read_u64(c);
            if (!v) return veltrani::err(std::move(v).error());
            return XPCObject::int64(static_cast<std::int64_t>(*v));
        }
        case kTypeUInt64: {
            auto v = read_u64(c);
            if (!v) return veltrani::err(std::move(v).error());
            return XPCObject::uint64(*v);
        }
        case kTypeDouble: {
            auto v = read_u64(c);
            if (!v) return veltrani::err(std::move(v).error());
            double d = 0;
            const std::uint64_t bits = *v;
            std::memcpy(&d, &bits, sizeof d);
            return XPCObject::real(d);
        }
        case kTypeDate: {
            auto v = read_u64(c);
            if (!v) return veltrani::err(std::move(v).error());
            return XPCObject::date(XpcDate{*v});
        }
        case kTypeUuid: {
            const std::uint8_t* p = nullptr;
            if (!take(c, 16, p)) return veltrani::err(short_input(c));
            XpcUuid u{};
            std::memcpy(u.data(), p, u.size());
            return XPCObject::uuid(u);
        }
        case kTypeData: {
            auto bytes = read_sized(c);
            if (!bytes) return veltrani::err(std::move(bytes).error());
            // Copies the bytes out of the view, so the object does not depend on the input buffer.
            return XPCObject::data(XpcData(bytes->begin(), bytes->end()));
        }
        case kTypeString: {
            auto bytes = read_sized(c);
            if (!bytes) return veltrani::err(std::move(bytes).error());
            const auto b = *bytes;
            // The stored length includes the NUL, so even an empty string has length 1, and a
            // length of 0 is an error.
            if (b.empty() || b.back() != 0) return veltrani::err(invalid_text());
            const auto text = b.first(b.size() - 1);
            // The encoder refuses text with an inner NUL, so the decoder does too; otherwise an
            // object could be read that cannot be written again.
            for (auto ch : text) {
                if (ch == 0) return veltrani::err(invalid_text());
            }
            if (!veltrani::utf8::is_valid(text)) return veltrani::err(invalid_text());
            return XPCObject::string(std::string(text.begin(), text.end()));
        }
        case kTypeArray: {
            if (depth >= kXpcMaxDepth) return veltrani::err(DeviceError::xpc(XpcError::malformed_xpc()));
            // The byte length is read only to step past it; the element count decides where the
            // array ends.
            if (auto len = read_u32(c); !len) return veltrani::err(std::move(len).error());
            auto count = read_u32(c);
            if (!count) return veltrani::err(std::move(count).error());
            // Grows as elements arrive: each one takes at least 4 bytes, so a
            // false count ends at the end of the input.
            XpcArray array;
            for (std::uint32_t i = 0; i < *count; ++i) {
                auto element = decode_at(c, depth + 1);
                if (!element) return veltrani::err(std::move(element).error());
                array.push_back(std::move(element).value());
            }
            return XPCObject(std::move(array));
        }
        case kTypeDictionary: {
            if (depth >= kXpcMaxDepth) return veltrani::err(DeviceError::xpc(XpcError::malformed_xpc()));
            if (auto len = read_u32(c); !len) return veltrani::err(std::move(len).error());
            auto count = read_u32(c);
            if (!count) return veltrani::err(std::move(count).error());
            XpcDictionary dict;
            for (std::uint32_t i = 0; i < *count; ++i) {
                // subspan needs pos to be no greater than the input size. take and skip_padding
                // keep it so, and decode_xpc_object clamps the position it is given.
                const auto rest = c.bytes.subspan(c.pos);
                std::size_t nul = 0;
                while (nul < rest.size() && rest[nul] != 0) ++nul;
                // No NUL before the end means the key never finishes. An input that ends where a
                // key should start lands here as well, with rest empty and nul at 0.
                if (nul == rest.size()) {
                    c.pos = c.bytes.size();
                    return veltrani::err(invalid_text());
                }
                const auto key = rest.first(nul);
                if (!veltrani::utf8::is_valid(key)) return veltrani::err(invalid_text());
                c.pos += nul + 1;
                // An empty key is allowed: its NUL is one byte, followed by 3 bytes of padding.
                skip_padding(c, nul + 1);
                auto value = decode_at(c, depth + 1);
                if (!value) return veltrani::err(std::move(value).error());
                // A repeated key replaces the earlier value but keeps the earlier position, so the
                // result can hold fewer entries than the count says.
                dict.insert(std::string(key.begin(), key.end()), std::move(value).value());
            }
            return XPCObject(std::move(dict));
        }
        case kTypeFileTransfer: {
            if (depth >= kXpcMaxDepth) return veltrani::err(DeviceError::xpc(XpcError::malformed_xpc()));
            auto id = read_u64(c);
            if (!id) return veltrani::err(std::move(id).error());
            auto data = decode_at(c, depth + 1);
            if (!data) return veltrani::err(std::move(data).error());
            return XPCObject::file_transfer(*id, std::move(data).value());
        }
        // An unknown type has no known size, so the decoder cannot skip it and gives up on the
        // whole tree. The error carries the type word.
        default: return veltrani::err(DeviceError::xpc(XpcError::unknown_xpc_type(*type)));
    }
}

}  // namespace

// ------------------------------------------------------------------ value type

std::string_view xpc_kind_name(XpcKind kind) {
    // The names are string literals, so the returned view stays valid for the whole run.
    switch (kind) {
        case XpcKind::Null: return "Null";
        case XpcKind::Bool: return "Bool";
        case XpcKind::Dictionary: return "Dictionary";
        case XpcKind::Array: return "Array";
        case XpcKind::Double: return "Double";
        case XpcKind::Int64: return "Int64";
        case XpcKind::UInt64: return "UInt64";
        case XpcKind::Date: return "Date";
        case XpcKind::String: return "String";
        case XpcKind::Data: return "Data";
        case XpcKind::Uuid: return "Uuid";
        case XpcKind::FileTransfer: return "FileTransfer";
    }
    return "Null";
}

// A dictionary holds objects that can themselves hold dictionaries, so these members are defined
// where XPCObject is a complete type. Memberwise copying is enough because index_ stores positions
// in entries_, not pointers.
XpcDictionary::XpcDictionary() = default;
XpcDictionary::XpcDictionary(const XpcDictionary&) = default;
XpcDictionary::XpcDictionary(XpcDictionary&&) noexcept = default;
XpcDictionary& XpcDictionary::operator=(const XpcDictionary&) = default;
XpcDictionary& XpcDictionary::operator=(XpcDictionary&&) noexcept = default;
XpcDictionary::~XpcDictionary() = default;

// Keeps entries_ in order of first insertion, with index_ mapping each key to its position.
// Inserting a, b and then a again leaves the order a, b with a new value for a.
void XpcDictionary::insert(std::string key, XPCObject value) {
    if (auto it = index_.find(key); it != index_.end()) {
        entries_[it->second].value = std::move(value);
        return;
    }
    // This must come before the push_back: the current size is the position the new entry will
    // get, and the key is moved away on the next line.
    index_.emplace(key, entries_.size());
    entries_.push_back(XpcEntry{std::move(key), std::move(value)});
}

// Returns null when the key is absent. The pointer leads into entries_, so treat it as good only
// until the next insert.
const XPCObject* XpcDictionary::get(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].value;
}

// Order matters: the same pairs inserted in a different order compare unequal. index_ follows from
// entries_ and needs no comparison.
bool operator==(const XpcDictionary& a, const XpcDictionary& b) { return a.entries_ == b.entries_; }

// The payload lives on the heap because an XPCObject can contain a file transfer, and a type
// cannot contain itself by value. Copies duplicate the payload, so two transfers never share one.
XpcFileTransfer::XpcFileTransfer(std::uint64_t id, XPCObject data)
    : msg_id(id), data_(std::make_unique<XPCObject>(std::move(data))) {}
XpcFileTransfer::XpcFileTransfer(const XpcFileTransfer& other)
    : msg_id(other.msg_id), data_(std::make_unique<XPCObject>(other.data())) {}
XpcFileTransfer& XpcFileTransfer::operator=(const XpcFileTransfer& other) {
    if (this != &other) {
        msg_id = other.msg_id;
        // The copy is finished before the old payload is freed, so other may itself lie inside
        // that payload.
        data_ = std::make_unique<XPCObject>(other.data());
    }
    return *this;
}
XpcFileTransfer::~XpcFileTransfer() = default;

const XPCObject& XpcFileTransfer::data() const {
    // One shared constant stands in for an absent payload, so readers never have to test data_ for
    // null.
    static const XPCObject kNull;
    return data_ ? *data_ : kNull;
}

XPCObject& XpcFileTransfer::data() {
    // Unlike the const version, this creates a payload when there is none, because the caller may
    // write through the reference and must not alter the shared constant.
    if (!data_) data_ = std::make_unique<XPCObject>();
    return *data_;
}

bool operator==(const XpcFileTransfer& a, const XpcFileTransfer& b) {
    // Comparing through data() makes an absent payload equal to a default-constructed one.
    return a.msg_id == b.msg_id && a.data() == b.data();
}

XPCObject XPCObject::file_transfer(std::uint64_t msg_id, XPCObject data) {
    // The alternative is chosen by position, so index 11 must remain XpcFileTransfer if the list
    // of types in Storage is reordered.
    return XPCObject(Storage(std::in_place_index<11>, XpcFileTransfer(msg_id, std::move(data))));
}

// This and the following getters return a value only for the exact stored type and never convert:
// as_int64 on a UInt64 object yields nullopt. The encoder dereferences their results unchecked,
// which relies on its switch over kind().
std::optional<bool> XPCObject::as_bool() const {
    if (const auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}
std::optional<double> XPCObject::as_double() const {
    if (const auto* d = std::get_if<double>(&v_)) return *d;
    return std::nullopt;
}
std::optional<std::int64_t> XPCObject::as_int64() const {
    if (const auto* n = std::get_if<std::int64_t>(&v_)) return *n;
    return std::nullopt;
}
std::optional<std::uint64_t> XPCObject::as_uint64() const {
    if (const auto* n = std::get_if<std::uint64_t>(&v_)) return *n;
    return std::nullopt;
}
std::optional<XpcDate> XPCObject::as_date() const {
    if (const auto* d = std::get_if<XpcDate>(&v_)) return *d;
    return std::nullopt;
}

// Sets bits without clearing any, then both stores the combined word in change and returns it: 0x1
// with 0x100 gives 0x101.
std::uint32_t combine_xpc_flags(XPCFlag& change, XPCFlag add) {
    const std::uint32_t word = change.bits() | add.bits();
    change = XPCFlag::custom_word(word);
    return word;
}

// ------------------------------------------------------------------ wire form

DeviceResult<void> encode_xpc_object(const XPCObject& object, std::vector<std::uint8_t>& out) {
    // Appends the bare object, without body magic or version, so several can be written one after
    // another to the same buffer.
    return encode_into(object, out);
}

DeviceResult<std::vector<std::uint8_t>> encode_xpc_body(const XPCObject& object) {
    std::vector<std::uint8_t> out;
    veltrani::ByteWriter w(out);
    w.write_le32(kXpcBodyMagic);
    w.write_le32(kXpcBodyVersion);
    if (auto r = encode_into(object, out); !r) return veltrani::err(std::move(r).error());
    return out;
}

// Lays out magic at offset 0, flags at 4, body length at 8, message id at 16, then the body. The
// id comes from the argument, not from the message. decode_xpc_message reads the same offsets, so
// the two must change together.
DeviceResult<std::vector<std::uint8_t>> encode_xpc_message(XPCMessage message, std::uint64_t message_id) {
    std::vector<std::uint8_t> body;
    // A message without an object gets a length of 0 and no body header at all; the decoder takes
    // a zero length to mean the same.
    if (message.message) {
        auto b = encode_xpc_body(*message.message);
        if (!b) return veltrani::err(std::move(b).error());
        body = std::move(b).value();
    }
    std::vector<std::uint8_t> out;
    out.reserve(kXpcMessageHeaderSize + body.size());
    veltrani::ByteWriter w(out);
    w.write_le32(kXpcMessageMagic);
    w.write_le32(message.flags);
    // Counts the body with its own magic and version, but not the message header.
    w.write_le64(body.size());
    w.write_le64(message_id);
    w.write_bytes(body);
    return out;
}

DeviceResult<XPCObject> decode_xpc_object(XpcCursor& cursor) {
    // A position past the end would break the size arithmetic further down; clamped, it simply
    // reads as end of input. On success the cursor stands after the object and its padding, ready
    // for the next one.
    if (cursor.pos > cursor.bytes.size()) cursor.pos = cursor.bytes.size();
    return decode_at(cursor, 0);
}

DeviceResult<XPCObject> decode_xpc_body(std::span<const std::uint8_t> bytes) {
    // Must come first, since the two loads below read the header without checking bounds.
    if (bytes.size() < kXpcBodyHeaderSize) {
        return veltrani::err(DeviceError::not_enough_bytes(bytes.size(), kXpcBodyHeaderSize));
    }
    if (veltrani::load_le32(bytes.data()) != kXpcBodyMagic) {
        veltrani::log::warn(kLogTarget, "Invalid magic for XPCObject");
        return veltrani::err(DeviceError::xpc(XpcError::invalid_xpc_magic()));
    }
    if (veltrani::load_le32(bytes.data() + 4) != kXpcBodyVersion) {
        veltrani::log::warn(kLogTarget, "Unexpected version for XPCObject");
        return veltrani::err(DeviceError::xpc(XpcError::unexpected_xpc_version()));
    }
    XpcCursor cursor{bytes.subspan(kXpcBodyHeaderSize), 0};
    // Decodes a single object; bytes after it are not examined.
    return decode_at(cursor, 0);
}

DeviceResult<XPCMessage> decode_xpc_message(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kXpcMessageHeaderSize) {
        return veltrani::err(DeviceError::not_enough_bytes(bytes.size(), kXpcMessageHeaderSize));
    }
    if (veltrani::load_le32(bytes.data()) != kXpcMessageMagic) {
        veltrani::log::warn(kLogTarget, "XPCMessage magic is invalid.");
        return veltrani::err(DeviceError::xpc(XpcError::malformed_xpc()));
    }
    XPCMessage message;
    message.flags = veltrani::load_le32(bytes.data() + 4);
    const std::uint64_t body_len = veltrani::load_le64(bytes.data() + 8);
    // The level is tested first so that the text is not built when debug logging is off.
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kLogTarget)) {
        veltrani::log::debug(kLogTarget, "Body_len: " + std::to_string(body_len));
    }
    // Checked before the comparison with the received size, so an oversized claim is reported as
    // malformed even when the bytes did not arrive.
    if (body_len > kXpcMaxBodyLength) {
        veltrani::log::warn(kLogTarget, "XPCMessage body length " + std::to_string(body_len) + " exceeds the limit of " +
                                            std::to_string(kXpcMaxBodyLength));
        return veltrani::err(DeviceError::xpc(XpcError::malformed_xpc()));
    }
    // Cannot wrap around, because the size check at the top ensured a full header.
    const std::size_t available = bytes.size() - kXpcMessageHeaderSize;
    // Only a body that is too short is an error. With 100 bytes after the header and a body length
    // of 80, the last 20 are left unread.
    if (body_len > available) {
        veltrani::log::warn(kLogTarget, "Body length is " + std::to_string(body_len) + ", but received bytes is " +
                                            std::to_string(bytes.size()));
        return veltrani::err(DeviceError::cd_tunnel(CdTunnelError::SizeMismatch));
    }
    message.message_id = veltrani::load_le64(bytes.data() + 16);
    if (body_len != 0) {
        // The cast loses nothing, because body_len is at most available, which is a size_t.
        auto body = decode_xpc_body(bytes.subspan(kXpcMessageHeaderSize, static_cast<std::size_t>(body_len)));
        if (!body) return veltrani::err(std::move(body).error());
        message.message = std::move(body).value();
    }
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kLogTarget)) {
        veltrani::log::debug(kLogTarget, "Decoded " + format_xpc_message(message));
    }
    return message;
}

// ------------------------------------------------------------------ conversions

std::string format_xpc_uuid(const XpcUuid& uuid) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits: 32
        // digits and 4 hyphens make the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[uuid[i] >> 4]);
        out.push_back(kHex[uuid[i] & 15]);
    }
    return out;
}

// Never fails, but some kinds lose their identity: Null becomes an empty string and a UUID becomes
// text, so converting back yields String objects. Containers are converted recursively.
PlistValue convert_xpc_to_plist(const XPCObject& object) {
    switch (object.kind()) {
        case XpcKind::Null: return PlistValue(std::string());
        case XpcKind::Bool: return PlistValue(*object.as_bool());
        case XpcKind::Double: return PlistValue(*object.as_double());
        case XpcKind::Int64: return PlistValue(PlistInteger::from_signed(*object.as_int64()));
        case XpcKind::UInt64: return PlistValue(PlistInteger::from_unsigned(*object.as_uint64()));
        case XpcKind::Date: {
            const std::uint64_t ns = object.as_date()->unix_nanos;
            // The exact path takes signed nanoseconds, so larger values go through seconds as a
            // double. 2^63 ns becomes about 9.22e9 seconds, with the fraction only approximate.
            if (ns <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return PlistValue(PlistDate::from_unix_nanos(static_cast<std::int64_t>(ns)));
            }
            return PlistValue(PlistDate::from_unix_seconds(static_cast<double>(ns) / 1e9));
        }
        case XpcKind::String: return PlistValue(*object.as_string());
        case XpcKind::Data: return PlistValue(PlistData(*object.as_data()));
        case XpcKind::Uuid: return PlistValue(format_xpc_uuid(*object.as_uuid()));
        case XpcKind::Array: {
            PlistArray array;
            array.reserve(object.as_array()->size());
            for (const auto& element : *object.as_array()) array.push_back(convert_xpc_to_plist(element));
            return PlistValue(std::move(array));
        }
        case XpcKind::Dictionary: {
            PlistDictionary dict;
            for (const auto& [key, value] : *object.as_dictionary()) dict.insert(key, convert_xpc_to_plist(value));
            return PlistValue(std::move(dict));
        }
        case XpcKind::FileTransfer: {
            const auto& ft = *object.as_file_transfer();
            // Kept unsigned so that ids of 2^63 and above survive.
            PlistDictionary dict;
            dict.insert("msg_id", PlistValue(PlistInteger::from_unsigned(ft.msg_id)));
            dict.insert("data", convert_xpc_to_plist(ft.data()));
            return PlistValue(std::move(dict));
        }
    }
    return PlistValue(std::string());
}

// Takes the value by copy or move so that strings, data and nested elements can be moved out of
// it. The first element that cannot be converted ends the whole conversion with its error.
DeviceResult<XPCObject> convert_plist_to_xpc(PlistValue value) {
    switch (value.kind()) {
        case PlistKind::Array: {
            XpcArray array;
            for (auto& element : *value.as_array()) {
                auto converted = convert_plist_to_xpc(std::move(element));
                if (!converted) return veltrani::err(std::move(converted).error());
                array.push_back(std::move(converted).value());
            }
            return XPCObject(std::move(array));
        }
        case PlistKind::Dictionary: {
            XpcDictionary dict;
            auto& source = *value.as_dict();
            for (std::size_t i = 0; i < source.size(); ++i) {
                const std::string& key = source.entry(i).key;
                // Refusing the key here means a converted tree does not fail later, in the
                // encoder, because of its text.
                if (!encodable_text(key)) return veltrani::err(invalid_text());
                // Only the value is moved out; the key reference still points at an intact string,
                // which insert then copies.
                auto converted = convert_plist_to_xpc(std::move(source.value_at(i)));
                if (!converted) return veltrani::err(std::move(converted).error());
                dict.insert(key, std::move(converted).value());
            }
            return XPCObject(std::move(dict));
        }
        case PlistKind::Boolean: return XPCObject::boolean(*value.as_bool());
        case PlistKind::Data: return XPCObject::data(std::move(*value.as_data()));
        case PlistKind::Real: return XPCObject::real(*value.as_real());
        case PlistKind::String: {
            auto& s = *value.as_string();
            if (!encodable_text(s)) return veltrani::err(invalid_text());
            return XPCObject::string(std::move(s));
        }
        case PlistKind::Integer: {
            const auto n = *value.as_integer();
            // Signed is tried first, so 5 becomes Int64 even if it was UInt64 before a round trip;
            // only numbers of 2^63 and above become UInt64.
            if (auto i = n.as_signed()) return XPCObject::int64(*i);
            return XPCObject::uint64(*n.as_unsigned());
        }
        case PlistKind::Date: {
            const auto ns = value.as_date()->unix_nanos();
            // XpcDate counts unsigned nanoseconds from the Unix epoch, so dates before 1970, and
            // those with no nanosecond value, have no representation.
            if (!ns || *ns < 0) return veltrani::err(DeviceError::xpc(XpcError::malformed_xpc()));
            return XPCObject::date(XpcDate{static_cast<std::uint64_t>(*ns)});
        }
        // A UID has no matching object kind, so it is refused rather than turned into a plain
        // number.
        case PlistKind::Uid: return veltrani::err(DeviceError::xpc(XpcError::malformed_xpc()));
    }
    return veltrani::err(DeviceError::xpc(XpcError::malformed_xpc()));
}

// Copies the text without checking it here; invalid UTF-8 or an inner NUL is reported when the
// object is encoded.
XPCObject make_xpc_text(std::string_view text) { return XPCObject::string(std::string(text)); }

}  // namespace handlet
