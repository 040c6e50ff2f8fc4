#include "handlet/dvt/message.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "handlet/plist/format.hpp"
#include "keyed_archive/keyed_archive.hpp"
#include "veltrani/platform/fatal.hpp"

namespace handlet {

namespace {

using veltrani::platform::fatal;

void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_bytes(std::vector<std::uint8_t>& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }

std::uint16_t get_u16(ByteSpan b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t get_u32(ByteSpan b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}
std::uint64_t get_u64(ByteSpan b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

std::uint32_t checked_u32(std::size_t n) {
    // Only our own messages are encoded; one beyond 4 GiB is a broken caller.
    if (n > std::numeric_limits<std::uint32_t>::max()) fatal("Failed to encode value");
    return static_cast<std::uint32_t>(n);
}

IoError end_of_data() { return IoError::make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

// Length of the valid UTF-8 prefix (the whole length when all is valid).
std::size_t utf8_valid_prefix(ByteSpan b) {
    std::size_t i = 0;
    while (i < b.size()) {
        std::uint8_t c = b[i];
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return i;
        }
        if (b.size() - i <= n) return i;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        static const std::uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += n + 1;
    }
    return i;
}

std::string plain_real(double r) {
    if (std::isnan(r)) return "NaN";
    if (std::isinf(r)) return r < 0 ? "-inf" : "inf";
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, r);
    return res.ec == std::errc() ? std::string(buf, res.ptr) : std::string("?");
}

}  // namespace

// ------------------------------------------------------------------ AuxValue

std::uint32_t aux_wire_type(AuxKind kind) {
    switch (kind) {
        case AuxKind::Null: return 10;
        case AuxKind::String: return 1;
        case AuxKind::Array: return 2;
        case AuxKind::U32: return 3;
        case AuxKind::I64: return 6;
        case AuxKind::Double: return 9;
        case AuxKind::PrimitiveDictionary: return 0xF0;
    }
    return 10;
}

AuxValue AuxValue::string(std::string s) {
    AuxValue v;
    v.kind = AuxKind::String;
    v.text = std::move(s);
    return v;
}
AuxValue AuxValue::array(std::vector<std::uint8_t> b) {
    AuxValue v;
    v.kind = AuxKind::Array;
    v.bytes = std::move(b);
    return v;
}
AuxValue AuxValue::u32_value(std::uint32_t x) {
    AuxValue v;
    v.kind = AuxKind::U32;
    v.u32 = x;
    return v;
}
AuxValue AuxValue::i64_value(std::int64_t x) {
    AuxValue v;
    v.kind = AuxKind::I64;
    v.i64 = x;
    return v;
}
AuxValue AuxValue::double_value(double x) {
    AuxValue v;
    v.kind = AuxKind::Double;
    v.real = x;
    return v;
}
AuxValue AuxValue::dictionary(std::vector<AuxEntry> e) {
    AuxValue v;
    v.kind = AuxKind::PrimitiveDictionary;
    v.entries = std::move(e);
    return v;
}

bool AuxValue::operator==(const AuxValue& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case AuxKind::Null: return true;
        case AuxKind::String: return text == o.text;
        case AuxKind::Array: return bytes == o.bytes;
        case AuxKind::U32: return u32 == o.u32;
        case AuxKind::I64: return i64 == o.i64;
        case AuxKind::Double: return std::bit_cast<std::uint64_t>(real) == std::bit_cast<std::uint64_t>(o.real);  // NaN equals itself
        case AuxKind::PrimitiveDictionary: return entries == o.entries;
    }
    return false;
}

// ------------------------------------------------------------------ encoding

std::vector<std::uint8_t> encode_message_header(const MessageHeader& h) {
    std::vector<std::uint8_t> out;
    out.reserve(kDvtMessageHeaderLen);
    put_u32(out, h.magic);
    put_u32(out, h.header_len);
    put_u16(out, h.fragment_id);
    put_u16(out, h.fragment_count);
    put_u32(out, h.length);
    put_u32(out, h.identifier);
    put_u32(out, h.conversation_index);
    put_u32(out, static_cast<std::uint32_t>(h.channel));
    put_u32(out, h.expects_reply ? 1 : 0);
    return out;
}

std::vector<std::uint8_t> encode_payload_header(const PayloadHeader& h) {
    std::vector<std::uint8_t> out;
    out.reserve(kDvtPayloadHeaderLen);
    put_u8(out, h.msg_type);
    put_u8(out, h.flags_a);
    put_u8(out, h.flags_b);
    put_u8(out, h.reserved);
    put_u32(out, h.aux_length);
    put_u32(out, h.total_length);
    put_u32(out, h.flags);
    return out;
}

void encode_aux_value(const AuxValue& v, std::vector<std::uint8_t>& out) {
    switch (v.kind) {
        case AuxKind::Null: return;
        case AuxKind::String:
            put_u32(out, 1);
            put_u32(out, checked_u32(v.text.size()));
            out.insert(out.end(), v.text.begin(), v.text.end());
            return;
        case AuxKind::Array:
            put_u32(out, 2);
            put_u32(out, checked_u32(v.bytes.size()));
            put_bytes(out, v.bytes);
            return;
        case AuxKind::U32:
            put_u32(out, 3);
            put_u32(out, v.u32);
            return;
        case AuxKind::I64:
            put_u32(out, 6);
            put_u64(out, static_cast<std::uint64_t>(v.i64));
            return;
        case AuxKind::Double: {
            put_u32(out, 9);
            std::uint64_t bits;
            std::memcpy(&bits, &v.real, sizeof bits);
            put_u64(out, bits);
            return;
        }
        case AuxKind::PrimitiveDictionary:
            // Nested dictionaries are never sent; an empty one keeps the layout valid.
            put_u32(out, 0xF0);
            put_u32(out, 0);
            put_u64(out, 0);
            return;
    }
}

std::vector<std::uint8_t> encode_aux(const std::vector<AuxValue>& values) {
    std::vector<std::uint8_t> entries;
    for (const AuxValue& v : values) {
        put_u32(entries, kAuxKeyMarker);
        if (v.kind == AuxKind::PrimitiveDictionary) {
            std::vector<std::uint8_t> nested;
            for (const AuxEntry& e : v.entries) {
                put_u32(nested, kAuxKeyMarker);
                for (const AuxValue& k : e.key) encode_aux_value(k, nested);
                for (const AuxValue& x : e.values) encode_aux_value(x, nested);
            }
            put_u32(entries, 0xF0);
            put_u32(entries, 0);
            put_u64(entries, nested.size());
            put_bytes(entries, nested);
        } else {
            encode_aux_value(v, entries);
        }
    }
    std::vector<std::uint8_t> out;
    out.reserve(16 + entries.size());
    put_u32(out, kAuxBufferSize);
    put_u32(out, 0);
    put_u32(out, checked_u32(entries.size()));
    put_u32(out, 0);
    put_bytes(out, entries);
    return out;
}

std::vector<std::uint8_t> encode_dvt_message(const DvtMessage& m) {
    std::vector<std::uint8_t> aux;
    if (m.aux) aux = encode_aux(m.aux->values);
    std::vector<std::uint8_t> data;
    if (m.data) {
        auto archived = keyed_archive::encode_keyed_archive(*m.data);
        if (!archived) fatal("Failed to encode value");
        data = std::move(archived).value();
    }
    PayloadHeader ph = m.payload_header;
    ph.aux_length = checked_u32(aux.size());
    ph.total_length = checked_u32(aux.size() + data.size());
    MessageHeader mh = m.message_header;
    mh.length = checked_u32(kDvtPayloadHeaderLen + aux.size() + data.size());

    std::vector<std::uint8_t> out = encode_message_header(mh);
    out.reserve(kDvtMessageHeaderLen + mh.length);
    put_bytes(out, encode_payload_header(ph));
    put_bytes(out, aux);
    put_bytes(out, data);
    return out;
}

std::int32_t wrapping_negate(std::int32_t code) {
    return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(code));
}

std::int32_t dvt_wire_to_local_channel(std::int32_t wire, std::uint32_t conversation_index) {
    return (conversation_index % 2 == 1) ? wire : wrapping_negate(wire);
}

std::vector<std::uint8_t> build_dvt_ack(std::int32_t channel, std::uint32_t identifier,
                                        std::uint32_t conversation_index, ByteSpan payload) {
    MessageHeader mh;
    mh.length = checked_u32(kDvtPayloadHeaderLen + payload.size());
    mh.identifier = identifier;
    mh.conversation_index = conversation_index + 1;
    // The same mapping both ways: back onto the code the message came on.
    mh.channel = dvt_wire_to_local_channel(channel, conversation_index);
    mh.expects_reply = false;
    PayloadHeader ph;
    ph.msg_type = payload.empty() ? 0 : 3;
    ph.aux_length = 0;
    ph.total_length = checked_u32(payload.size());
    std::vector<std::uint8_t> out = encode_message_header(mh);
    put_bytes(out, encode_payload_header(ph));
    put_bytes(out, payload);
    return out;
}

// ------------------------------------------------------------------ decoding

DeviceResult<AuxValue> decode_aux_value(ByteSpan block, std::size_t& offset) {
    auto remaining = [&]() -> std::size_t { return offset <= block.size() ? block.size() - offset : 0; };
    if (remaining() < 4) return veltrani::err(DeviceError(end_of_data()));
    std::uint32_t type = get_u32(block, offset);
    std::size_t at = offset + 4;
    auto need = [&](std::size_t n) { return at <= block.size() && block.size() - at >= n; };
    AuxValue v;
    switch (type & 0xFF) {
        case 1:
        case 2: {
            if (!need(4)) return veltrani::err(DeviceError(end_of_data()));
            std::uint32_t len = get_u32(block, at);
            at += 4;
            if (!need(len)) return veltrani::err(DeviceError(end_of_data()));
            ByteSpan bytes = block.subspan(at, len);
            at += len;
            if ((type & 0xFF) == 1) {
                std::size_t valid = utf8_valid_prefix(bytes);
                if (valid != bytes.size()) {
                    return veltrani::err(DeviceError::utf8(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), valid));
                }
                v = AuxValue::string(std::string(bytes.begin(), bytes.end()));
            } else {
                v = AuxValue::array(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
            }
            break;
        }
        case 3:
            if (!need(4)) return veltrani::err(DeviceError(end_of_data()));
            v = AuxValue::u32_value(get_u32(block, at));
            at += 4;
            break;
        case 6:
            if (!need(8)) return veltrani::err(DeviceError(end_of_data()));
            v = AuxValue::i64_value(static_cast<std::int64_t>(get_u64(block, at)));
            at += 8;
            break;
        case 9: {
            if (!need(8)) return veltrani::err(DeviceError(end_of_data()));
            std::uint64_t bits = get_u64(block, at);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            v = AuxValue::double_value(d);
            at += 8;
            break;
        }
        case 10: v = AuxValue::null(); break;
        default: return veltrani::err(DeviceError(DvtError::unknown_aux_value_type(type)));
    }
    offset = at;
    return v;
}

DeviceResult<Aux> decode_aux(ByteSpan block) {
    Aux aux;
    if (block.empty()) return aux;
    if (block.size() < 16) return veltrani::err(DeviceError::not_enough_bytes(block.size(), 16));

    if (block[0] == 0xF0) {
        std::uint64_t len = get_u64(block, 8);
        if (len > block.size() - 16) {
            std::uint64_t expected = len > std::numeric_limits<std::uint64_t>::max() - 16
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : len + 16;
            return veltrani::err(DeviceError::not_enough_bytes(
                block.size(), static_cast<std::size_t>(std::min<std::uint64_t>(expected, SIZE_MAX))));
        }
        ByteSpan entries = block.first(16 + static_cast<std::size_t>(len));
        std::size_t offset = 16;
        while (offset < entries.size()) {
            auto key = decode_aux_value(entries, offset);
            if (!key) return veltrani::err(std::move(key).error());
            auto value = decode_aux_value(entries, offset);
            if (!value) return veltrani::err(std::move(value).error());
            aux.values.push_back(std::move(value).value());
        }
        return aux;
    }

    aux.header = AuxHeader{get_u32(block, 0), get_u32(block, 4), get_u32(block, 8), get_u32(block, 12)};
    std::size_t offset = 16;
    while (block.size() - offset >= 4) {
        std::uint32_t word = get_u32(block, offset);
        if (word == kAuxKeyMarker) {
            offset += 4;
        } else if (word == 0xF0) {
            // A nested dictionary: its zero word and length, then its bytes, skipped whole.
            if (block.size() - offset < 16) return veltrani::err(DeviceError(end_of_data()));
            std::uint64_t len = get_u64(block, offset + 8);
            std::size_t after_header = offset + 16;
            if (len > block.size() - after_header) {
                std::uint64_t expected = std::numeric_limits<std::uint64_t>::max() - after_header < len
                                             ? std::numeric_limits<std::uint64_t>::max()
                                             : after_header + len;
                return veltrani::err(DeviceError::not_enough_bytes(
                    block.size(), static_cast<std::size_t>(std::min<std::uint64_t>(expected, SIZE_MAX))));
            }
            offset = after_header + static_cast<std::size_t>(len);
        } else {
            auto value = decode_aux_value(block, offset);
            if (!value) return veltrani::err(std::move(value).error());
            aux.values.push_back(std::move(value).value());
        }
    }
    return aux;
}

DeviceResult<DvtMessage> decode_dvt_payload(const MessageHeader& header, ByteSpan payload) {
    if (payload.size() < kDvtPayloadHeaderLen) {
        return veltrani::err(DeviceError::not_enough_bytes(payload.size(), kDvtPayloadHeaderLen));
    }
    DvtMessage m;
    m.message_header = header;
    PayloadHeader& ph = m.payload_header;
    ph.msg_type = payload[0];
    ph.flags_a = payload[1];
    ph.flags_b = payload[2];
    ph.reserved = payload[3];
    ph.aux_length = get_u32(payload, 4);
    ph.total_length = get_u32(payload, 8);
    ph.flags = get_u32(payload, 12);

    const std::size_t body = payload.size() - kDvtPayloadHeaderLen;
    if (ph.aux_length > body) {
        return veltrani::err(DeviceError::not_enough_bytes(payload.size(), kDvtPayloadHeaderLen + std::size_t{ph.aux_length}));
    }
    if (ph.total_length > body) {
        return veltrani::err(DeviceError::not_enough_bytes(payload.size(), kDvtPayloadHeaderLen + std::size_t{ph.total_length}));
    }
    if (ph.total_length < ph.aux_length) {
        return veltrani::err(DeviceError::unexpected_response("DVT payload total length below its aux length"));
    }

    if (ph.aux_length != 0) {
        auto aux = decode_aux(payload.subspan(kDvtPayloadHeaderLen, ph.aux_length));
        if (!aux) return veltrani::err(std::move(aux).error());
        m.aux = std::move(aux).value();
    }
    ByteSpan data = payload.subspan(kDvtPayloadHeaderLen + ph.aux_length, ph.total_length - ph.aux_length);
    if (!data.empty()) {
        auto value = keyed_archive::decode_keyed_archive(data);
        if (!value) return veltrani::err(DeviceError(DvtError::ns_keyed_archive_error(value.error().debug_string())));
        m.data = std::move(value).value();
        m.raw_data.assign(data.begin(), data.end());
    }
    return m;
}

namespace {

MessageHeader parse_message_header(const std::uint8_t* b) {
    ByteSpan s(b, kDvtMessageHeaderLen);
    MessageHeader h;
    h.magic = get_u32(s, 0);
    h.header_len = get_u32(s, 4);
    h.fragment_id = get_u16(s, 8);
    h.fragment_count = get_u16(s, 10);
    h.length = get_u32(s, 12);
    h.identifier = get_u32(s, 16);
    h.conversation_index = get_u32(s, 20);
    h.channel = static_cast<std::int32_t>(get_u32(s, 24));
    h.expects_reply = get_u32(s, 28) == 1;
    return h;
}

DeviceError malformed_fragment(const char* what) { return DeviceError::unexpected_response(what); }

}  // namespace

asio::awaitable<DeviceResult<DvtMessage>> read_dvt_message(DeviceStream& stream) {
    std::vector<std::uint8_t> payload;
    std::optional<MessageHeader> first;
    std::uint16_t next_fragment = 0;
    for (;;) {
        std::uint8_t raw[kDvtMessageHeaderLen];
        auto r = co_await read_exact(stream, MutableByteSpan(raw, sizeof raw));
        if (!r) co_return veltrani::err(DeviceError(std::move(r).error()));
        MessageHeader h = parse_message_header(raw);

        if (h.fragment_count == 0) co_return veltrani::err(malformed_fragment("DVT fragment count of 0"));
        if (h.fragment_id >= h.fragment_count) {
            co_return veltrani::err(malformed_fragment("DVT fragment id beyond its count"));
        }
        if (!first) {
            first = h;
        } else if (h.identifier != first->identifier || h.channel != first->channel ||
                   h.fragment_count != first->fragment_count || h.fragment_id != next_fragment) {
            co_return veltrani::err(malformed_fragment("DVT fragment does not continue its message"));
        }
        next_fragment = static_cast<std::uint16_t>(h.fragment_id + 1);

        // The first of several fragments is a header without payload.
        if (h.fragment_count >= 2 && h.fragment_id == 0) continue;

        if (h.length > kMaxDvtMessageSize - payload.size()) {
            co_return veltrani::err(DeviceError::unexpected_response("DVT message too large"));
        }
        std::size_t at = payload.size();
        payload.resize(at + h.length);
        r = co_await read_exact(stream, MutableByteSpan(payload.data() + at, h.length));
        if (!r) co_return veltrani::err(DeviceError(std::move(r).error()));

        if (h.fragment_count == static_cast<std::uint16_t>(h.fragment_id + 1)) {
            h.channel = dvt_wire_to_local_channel(h.channel, h.conversation_index);
            co_return decode_dvt_payload(h, payload);
        }
    }
}

// ------------------------------------------------------------------ typed arguments

DeviceResult<std::string> aux_value_text(const AuxValue& value) {
    if (value.kind == AuxKind::String) return value.text;
    if (value.kind == AuxKind::Array) {
        auto decoded = keyed_archive::decode_keyed_archive(value.bytes);
        if (!decoded) return veltrani::err(DeviceError(DvtError::ns_keyed_archive_error(decoded.error().debug_string())));
        if (const std::string* s = decoded->as_string()) return *s;
    }
    return veltrani::err(DeviceError::unexpected_response("unexpected response"));
}

DeviceResult<PlistDictionary> aux_value_dictionary(const AuxValue& value) {
    if (value.kind == AuxKind::Array) {
        auto decoded = keyed_archive::decode_keyed_archive(value.bytes);
        if (!decoded) return veltrani::err(DeviceError(DvtError::ns_keyed_archive_error(decoded.error().debug_string())));
        if (PlistDictionary* d = decoded->as_dict()) return std::move(*d);
    }
    return veltrani::err(DeviceError::unexpected_response("unexpected response"));
}

DeviceResult<std::int32_t> aux_value_channel_code(const AuxValue& value) {
    if (value.kind == AuxKind::U32 && value.u32 < 0x80000000u) return static_cast<std::int32_t>(value.u32);
    if (value.kind == AuxKind::I64 && value.i64 >= std::numeric_limits<std::int32_t>::min() &&
        value.i64 <= std::numeric_limits<std::int32_t>::max()) {
        return static_cast<std::int32_t>(value.i64);
    }
    return veltrani::err(DeviceError::unexpected_response("unexpected response"));
}

// ------------------------------------------------------------------ diagnostic forms

std::string debug_aux_value(const AuxValue& v) {
    switch (v.kind) {
        case AuxKind::Null: return "Null";
        case AuxKind::String: return "String(" + debug_quote(v.text) + ")";
        case AuxKind::Array: {
            std::string out = "Array(len=" + std::to_string(v.bytes.size()) + ", first_bytes=[";
            for (std::size_t i = 0; i < v.bytes.size() && i < 10; ++i) {
                if (i) out += ", ";
                out += std::to_string(v.bytes[i]);
            }
            return out + "])";
        }
        case AuxKind::U32: return "U32(" + std::to_string(v.u32) + ")";
        case AuxKind::I64: return "I64(" + std::to_string(v.i64) + ")";
        case AuxKind::Double: return "Double(" + plain_real(v.real) + ")";
        case AuxKind::PrimitiveDictionary: return "PrimitiveDictionary";
    }
    return "Null";
}

std::string debug_aux(const Aux& aux) {
    std::string out = "Aux { header: AuxHeader { buffer_size: " + std::to_string(aux.header.buffer_size) +
                      ", unknown: " + std::to_string(aux.header.unknown) +
                      ", aux_size: " + std::to_string(aux.header.aux_size) +
                      ", unknown2: " + std::to_string(aux.header.unknown2) + " }, values: [";
    for (std::size_t i = 0; i < aux.values.size(); ++i) {
        if (i) out += ", ";
        out += debug_aux_value(aux.values[i]);
    }
    return out + "] }";
}

std::string debug_message_header(const MessageHeader& h) {
    return "MessageHeader { magic: " + std::to_string(h.magic) + ", header_len: " + std::to_string(h.header_len) +
           ", fragment_id: " + std::to_string(h.fragment_id) + ", fragment_count: " + std::to_string(h.fragment_count) +
           ", length: " + std::to_string(h.length) + ", identifier: " + std::to_string(h.identifier) +
           ", conversation_index: " + std::to_string(h.conversation_index) + ", channel: " + std::to_string(h.channel) +
           ", expects_reply: " + (h.expects_reply ? "true" : "false") + " }";
}

std::string debug_payload_header(const PayloadHeader& h) {
    return "PayloadHeader { msg_type: " + std::to_string(h.msg_type) + ", flags_a: " + std::to_string(h.flags_a) +
           ", flags_b: " + std::to_string(h.flags_b) + ", reserved: " + std::to_string(h.reserved) +
           ", aux_length: " + std::to_string(h.aux_length) + ", total_length: " + std::to_string(h.total_length) +
           ", flags: " + std::to_string(h.flags) + " }";
}

std::string debug_dvt_message(const DvtMessage& m) {
    std::string out = "DvtMessage { message_header: " + debug_message_header(m.message_header) +
                      ", payload_header: " + debug_payload_header(m.payload_header) + ", aux: ";
    out += m.aux ? "Some(" + debug_aux(*m.aux) + ")" : std::string("None");
    out += ", data: ";
    out += m.data ? "Some(" + format_plist_value(*m.data) + ")" : std::string("None");
    return out + " }";
}

}  // namespace handlet
