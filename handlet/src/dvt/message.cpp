/*
 * Converts DVT messages between DvtMessage and wire bytes. A message is a 32-byte message header,
 * a 16-byte payload header, an optional block of typed auxiliary arguments and an optional keyed
 * archive. Encoding builds the inner parts first and derives the lengths from them; reading joins
 * fragments, translates the channel code to the local view, then checks the lengths before
 * slicing. Malformed input comes back as an error, whereas a message of our own that cannot be
 * encoded is fatal. The type numbers are repeated in the encoder and decoder and must agree.
 */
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
#include "veltrani/bytes.hpp"
#include "veltrani/utf8.hpp"
#include "veltrani/platform/fatal.hpp"

namespace handlet {

namespace {

using veltrani::platform::fatal;

std::uint32_t checked_u32(std::size_t n) {
    // Only our own messages are encoded; one beyond 4 GiB is a broken caller.
    if (n > std::numeric_limits<std::uint32_t>::max()) fatal("Failed to encode value");
    return static_cast<std::uint32_t>(n);
}

// Used when a field inside an aux block runs past the end of that block.
IoError end_of_data() { return IoError::make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

std::string plain_real(double r) {
    if (std::isnan(r)) return "NaN";
    if (std::isinf(r)) return r < 0 ? "-inf" : "inf";
    char buf[400];
    // Gives the shortest text that reads back as the same double, independent of locale: 1.0
    // prints as "1" and 0.1 as "0.1". The buffer is far larger than that form needs.
    auto res = std::to_chars(buf, buf + sizeof buf, r);
    return res.ec == std::errc() ? std::string(buf, res.ptr) : std::string("?");
}

}  // namespace

// ------------------------------------------------------------------ AuxValue

std::uint32_t aux_wire_type(AuxKind kind) {
    // Must match the literals written by encode_aux_value and read by decode_aux_value. The return
    // after the switch covers values outside the enumeration.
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

// The factories set the kind and the one field that goes with it and leave the others at their
// defaults. Code that reads a value must check the kind first.
AuxValue AuxValue::string(std::string s) {
    AuxValue v;
    v.kind = AuxKind::String;
    v.text = std::move(s);
    return v;
}
// The bytes are carried as they are. Callers often put a keyed archive in them, which
// aux_value_text and aux_value_dictionary decode again.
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

// Compares just the field selected by the kind, so leftovers in the other fields do not count.
bool AuxValue::operator==(const AuxValue& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case AuxKind::Null: return true;
        case AuxKind::String: return text == o.text;
        case AuxKind::Array: return bytes == o.bytes;
        case AuxKind::U32: return u32 == o.u32;
        case AuxKind::I64: return i64 == o.i64;
        // Comparing bits also makes 0.0 and -0.0 unequal, and two NaNs are equal only when their
        // bits are.
        case AuxKind::Double: return std::bit_cast<std::uint64_t>(real) == std::bit_cast<std::uint64_t>(o.real);  // NaN equals itself
        case AuxKind::PrimitiveDictionary: return entries == o.entries;
    }
    return false;
}

// ------------------------------------------------------------------ encoding

std::vector<std::uint8_t> encode_message_header(const MessageHeader& h) {
    // Field order and widths must match the offsets in parse_message_header: 4 + 4 + 2 + 2 and
    // then five words of 4 make 32 bytes.
    std::vector<std::uint8_t> out;
    veltrani::ByteWriter w(out);
    out.reserve(kDvtMessageHeaderLen);
    w.write_le32(h.magic);
    w.write_le32(h.header_len);
    w.write_le16(h.fragment_id);
    w.write_le16(h.fragment_count);
    w.write_le32(h.length);
    w.write_le32(h.identifier);
    w.write_le32(h.conversation_index);
    w.write_le32(static_cast<std::uint32_t>(h.channel));
    w.write_le32(h.expects_reply ? 1 : 0);
    return out;
}

// Four single bytes and three words make 16 bytes, at the offsets decode_dvt_payload reads. The
// lengths are written as given, so the caller must have set them.
std::vector<std::uint8_t> encode_payload_header(const PayloadHeader& h) {
    std::vector<std::uint8_t> out;
    veltrani::ByteWriter w(out);
    out.reserve(kDvtPayloadHeaderLen);
    w.write_u8(h.msg_type);
    w.write_u8(h.flags_a);
    w.write_u8(h.flags_b);
    w.write_u8(h.reserved);
    w.write_le32(h.aux_length);
    w.write_le32(h.total_length);
    w.write_le32(h.flags);
    return out;
}

void encode_aux_value(const AuxValue& v, std::vector<std::uint8_t>& out) {
    veltrani::ByteWriter w(out);
    switch (v.kind) {
        // A null adds no bytes here, so inside encode_aux it is nothing more than its key marker.
        case AuxKind::Null: return;
        case AuxKind::String:
            w.write_le32(1);
            // The length counts bytes, with no terminator and no padding: "ab" takes 4 + 4 + 2 =
            // 10 bytes.
            w.write_le32(checked_u32(v.text.size()));
            w.write_bytes(v.text);
            return;
        case AuxKind::Array:
            w.write_le32(2);
            w.write_le32(checked_u32(v.bytes.size()));
            w.write_bytes(v.bytes);
            return;
        case AuxKind::U32:
            w.write_le32(3);
            w.write_le32(v.u32);
            return;
        case AuxKind::I64:
            w.write_le32(6);
            w.write_le64(static_cast<std::uint64_t>(v.i64));
            return;
        case AuxKind::Double: {
            w.write_le32(9);
            std::uint64_t bits;
            // Copies the bit pattern, so NaN payloads and the sign of zero survive;
            // decode_aux_value reverses this with bit_cast.
            std::memcpy(&bits, &v.real, sizeof bits);
            w.write_le64(bits);
            return;
        }
        case AuxKind::PrimitiveDictionary:
            // Nested dictionaries are never sent; an empty one keeps the layout valid.
            w.write_le32(0xF0);
            w.write_le32(0);
            w.write_le64(0);
            return;
    }
}

// Writes a 16-byte header and then each value behind a key marker. The size in the header covers
// the entries alone: a single U32 takes 4 bytes of marker and 8 of value, so the size field says
// 12 and the block is 28 bytes long.
std::vector<std::uint8_t> encode_aux(const std::vector<AuxValue>& values) {
    std::vector<std::uint8_t> entries;
    veltrani::ByteWriter ew(entries);
    for (const AuxValue& v : values) {
        ew.write_le32(kAuxKeyMarker);
        // A top-level dictionary is written in full here, because encode_aux_value would emit an
        // empty one. Its entries are collected in a separate buffer first, since their byte length
        // has to precede them.
        if (v.kind == AuxKind::PrimitiveDictionary) {
            std::vector<std::uint8_t> nested;
            veltrani::ByteWriter nw(nested);
            for (const AuxEntry& e : v.entries) {
                // One marker opens the whole entry; the keys and values after it carry none of
                // their own.
                nw.write_le32(kAuxKeyMarker);
                for (const AuxValue& k : e.key) encode_aux_value(k, nested);
                for (const AuxValue& x : e.values) encode_aux_value(x, nested);
            }
            ew.write_le32(0xF0);
            ew.write_le32(0);
            ew.write_le64(nested.size());
            ew.write_bytes(nested);
        } else {
            // Appends to the same vector that ew writes to, so the value lands directly behind its
            // marker.
            encode_aux_value(v, entries);
        }
    }
    std::vector<std::uint8_t> out;
    out.reserve(16 + entries.size());
    veltrani::ByteWriter w(out);
    w.write_le32(kAuxBufferSize);
    w.write_le32(0);
    w.write_le32(checked_u32(entries.size()));
    w.write_le32(0);
    w.write_bytes(entries);
    return out;
}

// Lengths already set in the message are ignored and computed afresh on copies of the headers.
// With 28 bytes of aux and 100 of data, aux_length is 28, total_length 128 and the message length
// 144, which adds the 16-byte payload header; the result has 176 bytes.
std::vector<std::uint8_t> encode_dvt_message(const DvtMessage& m) {
    std::vector<std::uint8_t> aux;
    // An aux that is present but has no values still produces its 16-byte header, unlike an absent
    // one.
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
    veltrani::ByteWriter w(out);
    w.write_bytes(encode_payload_header(ph));
    w.write_bytes(aux);
    w.write_bytes(data);
    return out;
}

// Goes through unsigned arithmetic because negating the most negative int32 directly is undefined.
// That value maps to itself, as does 0, so applying the function twice gives back the input.
std::int32_t wrapping_negate(std::int32_t code) {
    return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(code));
}

// Even conversation indexes flip the sign and odd ones keep it: wire channel -3 with index 0 is
// local channel 3, while a reply on wire channel 3 with index 1 is also local channel 3.
std::int32_t dvt_wire_to_local_channel(std::int32_t wire, std::uint32_t conversation_index) {
    return (conversation_index % 2 == 1) ? wire : wrapping_negate(wire);
}

// Expects the local channel code, as found in a message from read_dvt_message, and the identifier
// and index of the message being answered. A message on local channel 3 with index 0 came in as -3
// on the wire, and its answer goes out on -3 with index 1. The payload is appended as it is, so it
// must already be encoded.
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
    // An empty payload gives a bare acknowledgement of type 0; with content the type is 3. Neither
    // carries aux, so the total length is just the payload's.
    ph.msg_type = payload.empty() ? 0 : 3;
    ph.aux_length = 0;
    ph.total_length = checked_u32(payload.size());
    std::vector<std::uint8_t> out = encode_message_header(mh);
    veltrani::ByteWriter w(out);
    w.write_bytes(encode_payload_header(ph));
    w.write_bytes(payload);
    return out;
}

// ------------------------------------------------------------------ decoding

DeviceResult<AuxValue> decode_aux_value(ByteSpan block, std::size_t& offset) {
    // Reads one typed value starting at offset. The caller's offset is left alone until the value
    // is complete, so after an error it still points at the value that failed.
    veltrani::ByteReader r(block, offset);
    auto type = r.read_le32();
    if (!type) return veltrani::err(DeviceError(end_of_data()));
    AuxValue v;
    // The low byte alone selects the type, so 0x00000103 is read as 3, while the error for an
    // unknown type reports the whole word. Dictionaries (0xF0) are not handled here and count as
    // unknown; decode_aux deals with them first where they are allowed.
    switch (*type & 0xFF) {
        case 1:
        case 2: {
            auto len = r.read_le32();
            if (!len) return veltrani::err(DeviceError(end_of_data()));
            // The length is checked against the bytes left before anything is copied, so a huge
            // length fails without a matching allocation.
            auto bytes = r.read_bytes(*len);
            if (!bytes) return veltrani::err(DeviceError(end_of_data()));
            if ((*type & 0xFF) == 1) {
                // Strings must be valid UTF-8 throughout. The error carries the raw bytes and the
                // length of the part that was valid.
                std::size_t valid = veltrani::utf8::valid_prefix(*bytes);
                if (valid != bytes->size()) {
                    return veltrani::err(DeviceError::utf8(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), valid));
                }
                v = AuxValue::string(std::string(bytes->begin(), bytes->end()));
            } else {
                v = AuxValue::array(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
            }
            break;
        }
        case 3: {
            auto x = r.read_le32();
            if (!x) return veltrani::err(DeviceError(end_of_data()));
            v = AuxValue::u32_value(*x);
            break;
        }
        case 6: {
            auto x = r.read_le64();
            if (!x) return veltrani::err(DeviceError(end_of_data()));
            v = AuxValue::i64_value(static_cast<std::int64_t>(*x));
            break;
        }
        case 9: {
            auto bits = r.read_le64();
            if (!bits) return veltrani::err(DeviceError(end_of_data()));
            v = AuxValue::double_value(std::bit_cast<double>(*bits));
            break;
        }
        // Null is the type word alone, so there is nothing further to read.
        case 10: v = AuxValue::null(); break;
        default: return veltrani::err(DeviceError(DvtError::unknown_aux_value_type(*type)));
    }
    offset = r.position();
    return v;
}

// Accepts two layouts, told apart by the first byte: a dictionary starting with 0xF0, or a 16-byte
// AuxHeader followed by values and markers. An empty block gives an Aux with a default header and
// no values.
DeviceResult<Aux> decode_aux(ByteSpan block) {
    Aux aux;
    if (block.empty()) return aux;
    if (block.size() < 16) return veltrani::err(DeviceError::not_enough_bytes(block.size(), 16));

    if (block[0] == 0xF0) {
        std::uint64_t len = veltrani::load_le64(block.data() + 8);
        // Compares by subtraction because len + 16 could wrap. A 40-byte block allows a length of
        // up to 24. The size reported in the error is capped at the maximum for the same reason.
        if (len > block.size() - 16) {
            std::uint64_t expected = len > std::numeric_limits<std::uint64_t>::max() - 16
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : len + 16;
            return veltrani::err(DeviceError::not_enough_bytes(
                block.size(), static_cast<std::size_t>(std::min<std::uint64_t>(expected, SIZE_MAX))));
        }
        // Cutting the span at the dictionary's end stops an entry from reading into bytes that
        // follow it; those bytes are ignored.
        ByteSpan entries = block.first(16 + static_cast<std::size_t>(len));
        std::size_t offset = 16;
        while (offset < entries.size()) {
            // Entries here are strict key and value pairs without markers. The key is decoded to
            // get past it and then dropped, so callers see the values in wire order; the header
            // keeps its defaults.
            auto key = decode_aux_value(entries, offset);
            if (!key) return veltrani::err(std::move(key).error());
            auto value = decode_aux_value(entries, offset);
            if (!value) return veltrani::err(std::move(value).error());
            aux.values.push_back(std::move(value).value());
        }
        return aux;
    }

    aux.header = AuxHeader{veltrani::load_le32(block.data()), veltrani::load_le32(block.data() + 4),
                           veltrani::load_le32(block.data() + 8), veltrani::load_le32(block.data() + 12)};
    std::size_t offset = 16;
    // Each step checks its bounds before moving offset, so offset stays within the block and the
    // subtraction cannot wrap. The walk is bounded by the block itself, not by the header's
    // aux_size, and one to three trailing bytes are ignored.
    while (block.size() - offset >= 4) {
        std::uint32_t word = veltrani::load_le32(block.data() + offset);
        // Markers are skipped wherever they stand and are not required before a value.
        if (word == kAuxKeyMarker) {
            offset += 4;
        } else if (word == 0xF0) {
            // A nested dictionary: its zero word and length, then its bytes, skipped whole.
            if (block.size() - offset < 16) return veltrani::err(DeviceError(end_of_data()));
            std::uint64_t len = veltrani::load_le64(block.data() + offset + 8);
            std::size_t after_header = offset + 16;
            // Checked by subtraction before offset moves, for the same overflow reason as above. A
            // skipped dictionary adds no entry to aux.values, so the values behind it take lower
            // indexes.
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

// Takes the joined bytes of one message, without message headers, and a header whose channel is
// already local. The header is stored as given and its length is not compared with the payload.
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
    ph.aux_length = veltrani::load_le32(payload.data() + 4);
    ph.total_length = veltrani::load_le32(payload.data() + 8);
    ph.flags = veltrani::load_le32(payload.data() + 12);

    // The checks that follow establish aux_length <= total_length <= body, which every slice below
    // relies on. Bytes beyond total_length are ignored.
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

    // A zero length leaves aux unset, so callers can tell "no block" from a block without values.
    if (ph.aux_length != 0) {
        auto aux = decode_aux(payload.subspan(kDvtPayloadHeaderLen, ph.aux_length));
        if (!aux) return veltrani::err(std::move(aux).error());
        m.aux = std::move(aux).value();
    }
    // For a payload of 144 bytes with aux_length 28 and total_length 128, the data starts at 16 +
    // 28 = 44 and is 128 - 28 = 100 bytes long.
    ByteSpan data = payload.subspan(kDvtPayloadHeaderLen + ph.aux_length, ph.total_length - ph.aux_length);
    if (!data.empty()) {
        auto value = keyed_archive::decode_keyed_archive(data);
        if (!value) return veltrani::err(DeviceError(DvtError::ns_keyed_archive_error(std::move(value).error())));
        m.data = std::move(value).value();
        // The undecoded archive bytes are kept next to the decoded value; both stay empty when the
        // message has no data.
        m.raw_data.assign(data.begin(), data.end());
    }
    return m;
}

namespace {

// The caller must supply at least 32 readable bytes. The channel is still the wire value here, and
// just the exact word 1 counts as expecting a reply.
MessageHeader parse_message_header(const std::uint8_t* s) {
    using veltrani::load_le16;
    using veltrani::load_le32;
    MessageHeader h;
    h.magic = load_le32(s);
    h.header_len = load_le32(s + 4);
    h.fragment_id = load_le16(s + 8);
    h.fragment_count = load_le16(s + 10);
    h.length = load_le32(s + 12);
    h.identifier = load_le32(s + 16);
    h.conversation_index = load_le32(s + 20);
    h.channel = static_cast<std::int32_t>(load_le32(s + 24));
    h.expects_reply = load_le32(s + 28) == 1;
    return h;
}

DeviceError malformed_fragment(const char* what) { return DeviceError::unexpected_response(what); }

}  // namespace

// Reads one whole message, fragment by fragment. The fragments must follow each other directly, as
// there is no buffer for interleaved messages. A failed check can leave the stream in the middle
// of a message, so the next call would not start at a header.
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
        // With this check the id is at most 65534, so the 16-bit id + 1 used below cannot wrap to
        // 0.
        if (h.fragment_id >= h.fragment_count) {
            co_return veltrani::err(malformed_fragment("DVT fragment id beyond its count"));
        }
        if (!first) {
            // The first header becomes the reference for later ones. Channels are compared as wire
            // values, because translation waits until the last fragment.
            first = h;
        } else if (h.identifier != first->identifier || h.channel != first->channel ||
                   h.fragment_count != first->fragment_count || h.fragment_id != next_fragment) {
            co_return veltrani::err(malformed_fragment("DVT fragment does not continue its message"));
        }
        next_fragment = static_cast<std::uint16_t>(h.fragment_id + 1);

        // The first of several fragments is a header without payload.
        if (h.fragment_count >= 2 && h.fragment_id == 0) continue;

        // Limits the sum over all fragments, and does so before resize, so an announced length
        // cannot force an oversized allocation. The payload never exceeds the limit, so the
        // subtraction does not wrap.
        if (h.length > kMaxDvtMessageSize - payload.size()) {
            co_return veltrani::err(DeviceError::unexpected_response("DVT message too large"));
        }
        std::size_t at = payload.size();
        payload.resize(at + h.length);
        r = co_await read_exact(stream, MutableByteSpan(payload.data() + at, h.length));
        if (!r) co_return veltrani::err(DeviceError(std::move(r).error()));

        // The last fragment has id count - 1. With a count of 3, id 0 brings just a header, 1 and
        // 2 bring payload, and the message is complete after 2; with a count of 1, the first
        // fragment is also the last.
        if (h.fragment_count == static_cast<std::uint16_t>(h.fragment_id + 1)) {
            // The message keeps the last fragment's header, so for a fragmented message its length
            // field covers that fragment alone and not the joined payload.
            h.channel = dvt_wire_to_local_channel(h.channel, h.conversation_index);
            co_return decode_dvt_payload(h, payload);
        }
    }
}

// ------------------------------------------------------------------ typed arguments

DeviceResult<std::string> aux_value_text(const AuxValue& value) {
    // Text may come as a plain string or as a keyed archive holding one. An archive that does not
    // decode gives the archive error; any other kind, or an archive of something else, is an
    // unexpected response.
    if (value.kind == AuxKind::String) return value.text;
    if (value.kind == AuxKind::Array) {
        auto decoded = keyed_archive::decode_keyed_archive(value.bytes);
        if (!decoded) return veltrani::err(DeviceError(DvtError::ns_keyed_archive_error(std::move(decoded).error())));
        if (const std::string* s = decoded->as_string()) return *s;
    }
    return veltrani::err(DeviceError::unexpected_response("unexpected response"));
}

DeviceResult<PlistDictionary> aux_value_dictionary(const AuxValue& value) {
    if (value.kind == AuxKind::Array) {
        auto decoded = keyed_archive::decode_keyed_archive(value.bytes);
        if (!decoded) return veltrani::err(DeviceError(DvtError::ns_keyed_archive_error(std::move(decoded).error())));
        // The decoded value is local, so its dictionary can be moved out without a copy.
        if (PlistDictionary* d = decoded->as_dict()) return std::move(*d);
    }
    return veltrani::err(DeviceError::unexpected_response("unexpected response"));
}

DeviceResult<std::int32_t> aux_value_channel_code(const AuxValue& value) {
    // A U32 from 0x80000000 up is refused, since the cast would turn it into a negative channel.
    // Negative codes are accepted in the signed form: -1 as I64 passes, 0xFFFFFFFF as U32 does
    // not.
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
            // Shows at most ten bytes next to the full length, so a large archive does not flood
            // the log.
            for (std::size_t i = 0; i < v.bytes.size() && i < 10; ++i) {
                if (i) out += ", ";
                out += std::to_string(v.bytes[i]);
            }
            return out + "])";
        }
        case AuxKind::U32: return "U32(" + std::to_string(v.u32) + ")";
        case AuxKind::I64: return "I64(" + std::to_string(v.i64) + ")";
        case AuxKind::Double: return "Double(" + plain_real(v.real) + ")";
        // The entries are not printed, just the kind.
        case AuxKind::PrimitiveDictionary: return "PrimitiveDictionary";
    }
    return "Null";
}

// The header is printed as stored, so aux_size is the number from the wire or the default, not a
// count of the values listed after it.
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

// Prints the decoded data in full and leaves out raw_data, so the text can get long; log_sending
// checks the log level before calling this.
std::string debug_dvt_message(const DvtMessage& m) {
    std::string out = "DvtMessage { message_header: " + debug_message_header(m.message_header) +
                      ", payload_header: " + debug_payload_header(m.payload_header) + ", aux: ";
    out += m.aux ? "Some(" + debug_aux(*m.aux) + ")" : std::string("None");
    out += ", data: ";
    out += m.data ? "Some(" + format_plist_value(*m.data) + ")" : std::string("None");
    return out + " }";
}

}  // namespace handlet
