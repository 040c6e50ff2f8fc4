/*
 * Checks the byte form of XPC values in both directions, along with the limits on what is
 * accepted, the conversions to and from property lists, and the debug text. Values are built with
 * the factory functions or dict, encoded into a byte vector, and read back through a cursor whose
 * final position is checked as well as the value. Bad input is written as hex text, with spaces
 * for grouping, and judged by error kind, cursor position or a logged line. Tests that look at the
 * log put a MemorySink in place with set_sink and have to take it out again, because the setting
 * outlasts the test body.
 */
#include "handlet/xpc/object.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "veltrani/testing/memory_stream.hpp"
#include "veltrani/log.hpp"

namespace handlet {
namespace {

using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Uses EXPECT rather than ASSERT because ASSERT returns without a value, which a function
// returning a string cannot do. After a failed encode it still returns the hex of whatever reached
// the buffer, so the caller's comparison runs too.
std::string encoded_hex(const XPCObject& o) {
    Bytes out;
    auto r = encode_xpc_object(o, out);
    EXPECT_TRUE(r) << format_xpc_object(o);
    return to_hex(out);
}

// Entries go in one by one with insert, so the encoded order is the order written in the braces.
// Keys arrive as C strings and end at their first NUL, so a key with a NUL inside has to be built
// separately.
XPCObject dict(std::initializer_list<std::pair<const char*, XPCObject>> entries) {
    XpcDictionary d;
    for (const auto& [k, v] : entries) d.insert(k, v);
    return XPCObject(std::move(d));
}

// The body of a message whose content is `object_hex`.
Bytes body_of(const std::string& object_hex) { return from_hex("42371342 05000000 " + object_hex); }

// Pins the little-endian layout and the padding to 4 bytes. A text's length counts its NUL: "abcd"
// has length 5 and gets 3 bytes of padding. A container's length covers its count word and its
// entries: the array of true and null has 4 + 8 + 4 = 16, written 10000000. Data counts no
// padding: 5 bytes have length 5 and take 8.
TEST(XpcObjectEncoding, GoldenBytesOfEveryKind) {
    const XpcUuid uuid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // The table drives both directions, so a row fails if either the encoder or the decoder leaves
    // the layout. In the row for dictionary keys, the length 0x18 is 4 for the count, 4 + 4 for
    // "abc" and its null, and 8 + 4 for "abcd" and its null.
    struct Case {
        const char* name;
        XPCObject object;
        const char* hex;
    } cases[] = {
        {"null", XPCObject::null(), "00100000"},
        {"true", XPCObject::boolean(true), "00200000 01000000"},
        {"false", XPCObject::boolean(false), "00200000 00000000"},
        {"int64 -2", XPCObject::int64(-2), "00300000 feffffffffffffff"},
        {"uint64", XPCObject::uint64(0x0100000000000006ULL), "00400000 0600000000000001"},
        {"double 1.5", XPCObject::real(1.5), "00500000 000000000000f83f"},
        {"date 1s+2ns", XPCObject::date(XpcDate{1'000'000'002}), "00700000 02ca9a3b00000000"},
        {"data 5 bytes", XPCObject::data({1, 2, 3, 4, 5}), "00800000 05000000 0102030405 000000"},
        {"data empty", XPCObject::data({}), "00800000 00000000"},
        {"text abc", make_xpc_text("abc"), "00900000 04000000 61626300"},
        {"text empty", make_xpc_text(""), "00900000 01000000 00000000"},
        {"text 4 bytes", make_xpc_text("abcd"), "00900000 05000000 6162636400 000000"},
        {"uuid", XPCObject::uuid(uuid), "00a00000 00112233445566778899aabbccddeeff"},
        {"empty dictionary", XPCObject(XpcDictionary{}), "00f00000 04000000 00000000"},
        {"empty array", XPCObject(XpcArray{}), "00e00000 04000000 00000000"},
        // A 3-byte key takes 4 bytes with its NUL; a 4-byte key takes 8.
        {"dictionary keys", dict({{"abc", XPCObject::null()}, {"abcd", XPCObject::null()}}),
         "00f00000 18000000 02000000 61626300 00100000 6162636400000000 00100000"},
        {"array", XPCObject(XpcArray{XPCObject::boolean(true), XPCObject::null()}),
         "00e00000 10000000 02000000 00200000 01000000 00100000"},
        {"file transfer", XPCObject::file_transfer(7, XPCObject::null()), "00a00100 0700000000000000 00100000"},
    };
    for (const auto& c : cases) {
        // Passing the expected text through from_hex and to_hex drops the grouping spaces, so both
        // sides have the same spelling.
        EXPECT_EQ(encoded_hex(c.object), to_hex(from_hex(c.hex))) << c.name;
        // And back, leaving the cursor at the end of the padded object.
        const Bytes wire = from_hex(c.hex);
        XpcCursor cursor{wire, 0};
        auto decoded = decode_xpc_object(cursor);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().debug_string();
        EXPECT_EQ(*decoded, c.object) << c.name;
        // The position shows that padding is consumed with its value. For "abcd" the NUL ends at
        // byte 13 (4 type, 4 length, 5 text), but the cursor must stand at 16, or the next value
        // in a container would be read from the wrong place.
        EXPECT_EQ(cursor.pos, wire.size()) << c.name;
    }
}

// A later insert of a known key replaces the value in place and adds no entry, so "a" stays at
// index 0 with the value 3 and the size stays 2.
TEST(XpcObjectEncoding, RepeatedKeyKeepsFirstPositionWithLaterValue) {
    XpcDictionary d;
    d.insert("a", XPCObject::int64(1));
    d.insert("b", XPCObject::int64(2));
    d.insert("a", XPCObject::int64(3));
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.entries()[0].key, "a");
    EXPECT_EQ(*d.get("a"), XPCObject::int64(3));

    // The same rule holds when a peer repeats a key on the wire.
    const Bytes wire = from_hex("00f00000 34000000 03000000 61000000 00300000 0100000000000000"
                                "62000000 00300000 0200000000000000 61000000 00300000 0300000000000000");
    // The wire form declares three entries, and its length 0x34 is 4 for the count plus three
    // times 16 (4 key, 4 type, 8 value). Decoding has to fold the two entries for "a" into the
    // two-entry dictionary built above.
    XpcCursor cursor{wire, 0};
    auto decoded = decode_xpc_object(cursor);
    ASSERT_TRUE(decoded) << decoded.error().debug_string();
    EXPECT_EQ(*decoded, XPCObject(d));
}

// Carries extreme values through a whole message: the largest unsigned and the smallest signed
// integer, a transfer id with its top bit set, and a key and a text outside ASCII. A decoder that
// went through the wrong signedness or counted characters instead of bytes would change one of
// them.
TEST(XpcObjectEncoding, RoundTripOfANestedValueOfAllKinds) {
    XpcDictionary inner;
    inner.set("uuid", XPCObject::uuid(XpcUuid{1, 2, 3}))
        .set("date", XPCObject::date(XpcDate{1'700'000'000'123'456'789ULL}))
        .set("max", XPCObject::uint64(std::numeric_limits<std::uint64_t>::max()))
        .set("min", XPCObject::int64(std::numeric_limits<std::int64_t>::min()))
        .set("nan-free real", XPCObject::real(-0.25))
        .set("blob", XPCObject::data({9, 8, 7}))
        .set("ünïcødé", make_xpc_text("日本語 ✓"));
    // The inner dictionary is moved into the list here, so it is not to be read afterwards; the
    // comparison at the end uses this outer value, which was copied into the message.
    const XPCObject value = dict({
        {"MessageType", make_xpc_text("Handshake")},
        {"list", XPCObject(XpcArray{XPCObject::null(), XPCObject::boolean(false), XPCObject(std::move(inner))})},
        {"transfer", XPCObject::file_transfer(1ULL << 63, XPCObject::data({1}))},
    });
    XPCMessage m;
    m.flags = 0x00010101;
    m.message = value;
    // The id comes from the second argument and is compared after decoding, so header and body are
    // checked in the same round trip.
    auto bytes = encode_xpc_message(m, 42);
    ASSERT_TRUE(bytes);
    auto decoded = decode_xpc_message(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().debug_string();
    EXPECT_EQ(decoded->flags, 0x00010101u);
    EXPECT_EQ(decoded->message_id, 42u);
    ASSERT_TRUE(decoded->message);
    EXPECT_EQ(*decoded->message, value);
}

// The encoder refuses text that the decoder would reject: a NUL inside would end the string early
// on the wire, and invalid UTF-8 fails the decoder's own check. The bytes c0 80 are an overlong
// spelling of NUL, which is not valid UTF-8 and stands for the case inside an array.
TEST(XpcObjectEncoding, TextThatCouldNotBeReadBackIsRefused) {
    struct Case {
        const char* name;
        XPCObject object;
    } cases[] = {
        {"NUL inside a text", make_xpc_text(std::string("a\0b", 3))},
        {"invalid UTF-8 text", make_xpc_text("\xff\xfe")},
        {"NUL inside a key", dict({{"ok", XPCObject::null()}}) /* replaced below */},
        {"nested bad text", XPCObject(XpcArray{XPCObject::null(), make_xpc_text("\xc0\x80")})},
    };
    XpcDictionary bad_key;
    bad_key.insert(std::string("k\0ey", 4), XPCObject::null());
    cases[2].object = XPCObject(std::move(bad_key));
    for (const auto& c : cases) {
        Bytes out;
        auto r = encode_xpc_object(c.object, out);
        ASSERT_FALSE(r) << c.name;
        // Checked before the kind is read, since the pointer is null for errors that are not XPC
        // errors.
        ASSERT_NE(r.error().xpc_error(), nullptr) << c.name;
        EXPECT_EQ(r.error().xpc_error()->kind, XpcError::Kind::InvalidCString) << c.name;
        XPCMessage m;
        m.message = c.object;
        // The refusal has to come out of the message encoder as well, including the one nested in
        // an array, and not turn into a message with a damaged body.
        EXPECT_FALSE(encode_xpc_message(std::move(m), 1)) << c.name;
    }
}

// Separates three outcomes: an unknown type word, a string that breaks the string rules, and input
// that ends too soon. Type words are little-endian, so 00 60 00 00 is 0x6000, reported as 24576.
TEST(XpcObjectDecoding, BadInputGivesTheRightKind) {
    // Reduces a result to one string so that a table row can name any outcome. A decode that
    // wrongly works gives "success", which no row expects.
    const auto xpc_kind = [](const DeviceResult<XPCObject>& r) -> std::string {
        if (r) return "success";
        if (const auto* x = r.error().xpc_error()) return debug_xpc_error(*x);
        if (const auto* io = r.error().io_error()) {
            return io->kind == IoErrorKind::UnexpectedEof ? "eof: " + io->message : "io";
        }
        return r.error().debug_string();
    };
    // The two rows with huge counts differ in their error because of what is read next. The array
    // decodes one null and then finds no type word, which is an end of input; the dictionary needs
    // a key first and finds no NUL, which is InvalidCString.
    struct Case {
        const char* name;
        const char* hex;
        std::string expect;
    } cases[] = {
        {"type 0x6000", "00600000", "UnknownXpcType(24576)"},
        {"type 0xB000", "00b00000", "UnknownXpcType(45056)"},
        {"type 0x1001", "01100000", "UnknownXpcType(4097)"},
        {"text of declared length 0", "00900000 00000000", "InvalidCString"},
        {"text without its NUL", "00900000 03000000 61626300", "InvalidCString"},
        {"text with a NUL inside", "00900000 04000000 61006200", "InvalidCString"},
        {"text not UTF-8", "00900000 03000000 ffff0000", "InvalidCString"},
        {"key not ended", "00f00000 08000000 01000000 61626364", "InvalidCString"},
        {"key not UTF-8", "00f00000 0c000000 01000000 ff000000 00100000", "InvalidCString"},
        {"empty input", "", "eof: failed to fill whole buffer"},
        {"half a type word", "0010", "eof: failed to fill whole buffer"},
        {"bool without payload", "00200000", "eof: failed to fill whole buffer"},
        // A length far beyond the input fails before anything that size is made.
        {"data length 4 GiB", "00800000 ffffffff 00", "eof: failed to fill whole buffer"},
        {"text length 4 GiB", "00900000 ffffffff", "eof: failed to fill whole buffer"},
        // A false count ends at the end of the input, not in a huge reservation.
        {"array count 4 billion", "00e00000 00000000 ffffffff 00100000", "eof: failed to fill whole buffer"},
        {"dictionary count 4 billion", "00f00000 00000000 ffffffff", "InvalidCString"},
        {"file transfer without data", "00a00100 0100000000000000", "eof: failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        const Bytes wire = from_hex(c.hex);
        XpcCursor cursor{wire, 0};
        auto r = decode_xpc_object(cursor);
        EXPECT_EQ(xpc_kind(r), c.expect) << c.name;
        // After an end-of-input error the cursor stands at the end of the input, even when a few
        // bytes were left that did not fill the read. Half a type word leaves it at 2, not at 0.
        if (c.expect.starts_with("eof")) {
            EXPECT_EQ(cursor.pos, wire.size()) << c.name;
        }
    }

    // A received Bool is true for any first byte other than 0.
    const Bytes two = from_hex("00200000 02000000");
    XpcCursor cursor{two, 0};
    EXPECT_EQ(*decode_xpc_object(cursor), XPCObject::boolean(true));
}

// Cuts one valid encoding at each length from 0 to one byte short of the whole. No prefix may
// decode, because the counts in front promise entries that the cut took away, and the last value
// is a double that needs its 8 bytes.
TEST(XpcObjectDecoding, EveryTruncationOfAValidObjectFailsCleanly) {
    const XPCObject value = dict({{"a", XPCObject(XpcArray{make_xpc_text("xyz"), XPCObject::data({1, 2, 3, 4, 5})})},
                                  {"u", XPCObject::uuid(XpcUuid{})},
                                  {"t", XPCObject::file_transfer(3, XPCObject::real(2.0))}});
    Bytes wire;
    ASSERT_TRUE(encode_xpc_object(value, wire));
    for (std::size_t n = 0; n < wire.size(); ++n) {
        const Bytes cut(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
        XpcCursor cursor{cut, 0};
        EXPECT_FALSE(decode_xpc_object(cursor)) << n;
        // Holds for both kinds of failure that a cut can cause: a fixed-size read that runs short
        // and a key or text whose NUL was cut off.
        EXPECT_EQ(cursor.pos, cut.size()) << n;
    }
}

// Pins the edge of the limit: a null inside kXpcMaxDepth arrays still decodes, and one array more
// is MalformedXpc. The encoder has no such limit here, since both depths must encode.
TEST(XpcObjectDecoding, NestingIsBounded) {
    const auto nested = [](std::size_t depth) {
        XPCObject v = XPCObject::null();
        // Wraps from the inside out, so depth counts the arrays and not the null at the centre.
        for (std::size_t i = 0; i < depth; ++i) v = XPCObject(XpcArray{std::move(v)});
        return v;
    };
    for (std::size_t depth : {kXpcMaxDepth, kXpcMaxDepth + 1}) {
        Bytes wire;
        ASSERT_TRUE(encode_xpc_object(nested(depth), wire));
        XpcCursor cursor{wire, 0};
        auto r = decode_xpc_object(cursor);
        if (depth <= kXpcMaxDepth) {
            EXPECT_TRUE(r) << depth;
        } else {
            ASSERT_FALSE(r);
            ASSERT_NE(r.error().xpc_error(), nullptr);
            EXPECT_EQ(r.error().xpc_error()->kind, XpcError::Kind::MalformedXpc);
        }
    }
    // A peer's deep nesting made of raw bytes: 100000 array headers.
    Bytes deep;
    // Each header is 12 bytes and announces one element, so the next header is read as the content
    // of the one before it. A decoder that recursed without a bound would use up the stack on
    // these 1.2 MB instead of returning an error.
    for (int i = 0; i < 100000; ++i) {
        const Bytes header = from_hex("00e00000 00000000 01000000");
        deep.insert(deep.end(), header.begin(), header.end());
    }
    XpcCursor cursor{deep, 0};
    EXPECT_FALSE(decode_xpc_object(cursor));
}

// A peer's body of nulls, 4 bytes each, would otherwise expand about twenty
// times in memory: the decoded objects of one body are bounded.
TEST(XpcObjectDecoding, ObjectCountOfOneBodyIsBounded) {
    // Builds a body by hand: 8 bytes of body header, then an array with its type, a length of 0,
    // the count in little-endian order, and that many nulls. The length word can stay 0 because
    // the decoder goes by the count; the first call below succeeds with it.
    auto nulls = [](std::size_t count) {
        Bytes wire = from_hex("42371342 05000000 00e00000 00000000");
        for (int i = 0; i < 4; ++i) wire.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
        const Bytes null = from_hex("00100000");
        for (std::size_t i = 0; i < count; ++i) wire.insert(wire.end(), null.begin(), null.end());
        return wire;
    };
    // The array itself is one object.
    auto fits = decode_xpc_body(nulls(kXpcMaxObjects - 1));
    ASSERT_TRUE(fits) << fits.error().debug_string();
    EXPECT_EQ(fits->as_array()->size(), kXpcMaxObjects - 1);

    // The sink is in place for the one refused call and taken out before the assertions, because a
    // failing ASSERT leaves the test at once. The shared pointer keeps the captured lines readable
    // afterwards.
    auto sink = std::make_shared<veltrani::log::MemorySink>();
    veltrani::log::set_sink(sink);
    // One null more than in the call above: with the array itself that makes kXpcMaxObjects + 1
    // objects.
    auto over = decode_xpc_body(nulls(kXpcMaxObjects));
    veltrani::log::set_sink(nullptr);
    ASSERT_FALSE(over);
    ASSERT_NE(over.error().xpc_error(), nullptr);
    EXPECT_EQ(over.error().xpc_error()->kind, XpcError::Kind::MalformedXpc);
    EXPECT_TRUE(sink->contains("objects — refused"));

    // The whole largest body, all nulls, through the message decoder.
    Bytes message = from_hex("920bb029 00000000");
    // Twenty bytes stand before the nulls, 8 of body header and 12 of array header. Dividing what
    // is left by 4 gives the largest number of nulls that keeps the body within kXpcMaxBodyLength.
    Bytes body = nulls((kXpcMaxBodyLength - 20) / 4);
    for (int i = 0; i < 8; ++i) message.push_back(static_cast<std::uint8_t>(std::uint64_t{body.size()} >> (8 * i)));
    // Eight zero bytes for the message id complete the 24-byte header: 4 magic, 4 flags, 8 length,
    // 8 id.
    message.resize(message.size() + 8, 0);
    message.insert(message.end(), body.begin(), body.end());
    EXPECT_FALSE(decode_xpc_message(message));
}

// Passes if no round crashes; the results are dropped because a damaged message may still decode,
// for instance when an edit hits a flag or writes the byte that was there.
TEST(XpcObjectDecoding, RandomDamageNeverCrashes) {
    const XPCObject value = dict({{"Services", dict({{"svc", dict({{"Port", make_xpc_text("49152")},
                                                                    {"Features", XPCObject(XpcArray{make_xpc_text("x")})}})}})},
                                  {"n", XPCObject::uint64(5)}});
    XPCMessage m;
    m.flags = 1;
    m.message = value;
    const Bytes good = *encode_xpc_message(m, 1);
    // The fixed seed gives the same 3000 inputs in each run, so a crash can be reproduced.
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
        Bytes bad = good;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
        // About one round in four is also cut short, possibly to nothing. This has to come after
        // the edits, since they take a remainder by the size and need a buffer that is not empty.
        if (rng() % 4 == 0) bad.resize(rng() % bad.size());
        (void)decode_xpc_message(bad);
    }
}

TEST(XpcBodyAndMessage, HeadersAndLengthsAreChecked) {
    auto sink = std::make_shared<veltrani::log::MemorySink>();
    veltrani::log::set_sink(sink);

    // Bodies.
    auto short_body = decode_xpc_body(from_hex("42371342 050000"));
    ASSERT_FALSE(short_body);
    EXPECT_EQ(short_body.error(), DeviceError::not_enough_bytes(7, 8));
    auto bad_magic = decode_xpc_body(from_hex("42371343 05000000 00100000"));
    ASSERT_FALSE(bad_magic);
    EXPECT_EQ(bad_magic.error(), DeviceError::xpc(XpcError::invalid_xpc_magic()));
    EXPECT_TRUE(sink->contains("Invalid magic for XPCObject"));
    auto bad_version = decode_xpc_body(from_hex("42371342 04000000 00100000"));
    ASSERT_FALSE(bad_version);
    EXPECT_EQ(bad_version.error(), DeviceError::xpc(XpcError::unexpected_xpc_version()));
    EXPECT_TRUE(sink->contains("Unexpected version for XPCObject"));
    // Four bytes follow the null, and the decoder stops after the first value without looking at
    // them.
    EXPECT_EQ(*decode_xpc_body(body_of("00100000 ffffffff")), XPCObject::null()) << "trailing bytes are ignored";

    // A message without body is exactly 24 bytes and decodes without one.
    XPCMessage empty;
    empty.flags = 0x00400001;
    const Bytes header = *encode_xpc_message(empty, 1);
    EXPECT_EQ(to_hex(header), "920bb02901004000" "0000000000000000" "0100000000000000");
    auto decoded = decode_xpc_message(header);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->message);
    EXPECT_EQ(decoded->message_id, 1u);

    // The message id written is the argument, not the message's own.
    XPCMessage with_id;
    with_id.message_id = 99;
    with_id.message = XPCObject(XpcDictionary{});
    const Bytes msg = *encode_xpc_message(with_id, 1);
    // The length 0x14 is the body alone: 8 bytes of header and 12 of empty dictionary. With the
    // 24-byte message header the message has 44 bytes, which the cuts below rely on.
    EXPECT_EQ(to_hex(msg), "920bb02900000000" "1400000000000000" "0100000000000000"
                           "4237134205000000" "00f0000004000000" "00000000");

    auto too_short = decode_xpc_message(Bytes(msg.begin(), msg.begin() + 23));
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error(), DeviceError::not_enough_bytes(23, 24));

    // Leaves 43 bytes, so 19 of the announced 20 body bytes are there. That is a size mismatch,
    // not the too-short error, because the message header itself is whole.
    auto incomplete = decode_xpc_message(Bytes(msg.begin(), msg.end() - 1));
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error(), DeviceError::cd_tunnel(CdTunnelError::SizeMismatch));
    EXPECT_TRUE(sink->contains("Body length is 20, but received bytes is 43"));

    // More bytes than announced are no error: the decoder takes the 20 that the length names and
    // leaves the rest.
    Bytes extra = msg;
    extra.insert(extra.end(), {1, 2, 3, 4});
    auto with_extra = decode_xpc_message(extra);
    ASSERT_TRUE(with_extra);
    EXPECT_EQ(*with_extra->message, XPCObject(XpcDictionary{}));

    Bytes bad = msg;
    bad[0] ^= 1;
    auto wrong_magic = decode_xpc_message(bad);
    ASSERT_FALSE(wrong_magic);
    EXPECT_EQ(wrong_magic.error(), DeviceError::xpc(XpcError::malformed_xpc()));
    EXPECT_TRUE(sink->contains("XPCMessage magic is invalid."));

    // A peer may not announce a body we would have to hold without bound;
    // the largest length must not wrap around the size check either.
    for (const char* len : {"0100000100000000", "ffffffffffffffff"}) {
        // The first length is 0x01000001, or 16777217 bytes. The second is 2^64 - 1; adding the
        // 24-byte header to it would wrap to 23 and make the message look complete. MalformedXpc
        // rather than a size mismatch shows that the bound is checked before the comparison with
        // the bytes received.
        Bytes huge = from_hex(std::string("920bb02900000000") + len + "0100000000000000");
        auto r = decode_xpc_message(huge);
        ASSERT_FALSE(r) << len;
        EXPECT_EQ(r.error(), DeviceError::xpc(XpcError::malformed_xpc())) << len;
    }
    veltrani::log::set_sink(nullptr);
}

// Property lists have no null, UUID or file transfer, so these change shape: null becomes an empty
// text, a UUID its lower-case dashed text, and a transfer a dictionary of msg_id and data. The
// other kinds keep their values, and the key order is kept.
TEST(XpcConversions, ToPropertyList) {
    const XpcUuid uuid{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const XPCObject value = dict({
        {"null", XPCObject::null()},
        {"uuid", XPCObject::uuid(uuid)},
        {"u", XPCObject::uint64(std::numeric_limits<std::uint64_t>::max())},
        {"i", XPCObject::int64(-7)},
        {"date", XPCObject::date(XpcDate{1'500'000'000'000'000'000ULL})},
        {"transfer", XPCObject::file_transfer((1ULL << 63) + 5, make_xpc_text("x"))},
        {"list", XPCObject(XpcArray{XPCObject::boolean(true), XPCObject::data({1, 2}), XPCObject::real(0.5)})},
    });
    const PlistValue p = convert_xpc_to_plist(value);
    const auto* d = p.as_dict();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->size(), 7u);
    EXPECT_EQ(d->entry(0).key, "null");
    EXPECT_EQ(*d->get_string("null"), "");
    EXPECT_EQ(*d->get_string("uuid"), "12345678-9abc-def0-0123-456789abcdef");
    EXPECT_EQ(d->get_uint("u"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(d->get_int("i"), -7);
    EXPECT_EQ(d->get("date")->as_date()->unix_nanos(), 1'500'000'000'000'000'000LL);
    const auto* transfer = d->get_dict("transfer");
    ASSERT_NE(transfer, nullptr);
    ASSERT_EQ(transfer->size(), 2u);
    EXPECT_EQ(transfer->entry(0).key, "msg_id");
    EXPECT_EQ(transfer->get_uint("msg_id"), (1ULL << 63) + 5) << "ids of 2^63 and above survive";
    EXPECT_EQ(*transfer->get_string("data"), "x");
    const auto* list = d->get_array("list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ((*list)[0].as_bool(), true);
    EXPECT_EQ(*(*list)[1].as_data(), (PlistData{1, 2}));
    EXPECT_EQ((*list)[2].as_real(), 0.5);
}

// Integers are mapped by range: -3 becomes an int64, while 2^63 does not fit one and becomes a
// uint64. Dates turn from seconds into nanoseconds since 1970, so 86400 becomes
// 86'400'000'000'000.
TEST(XpcConversions, FromPropertyList) {
    PlistDictionary request;
    request.set("a", PlistValue(PlistArray{PlistValue(true), PlistValue(2.5), PlistValue::data(Bytes{7})}))
        .set("neg", PlistValue(-3))
        .set("big", PlistValue(PlistInteger::from_unsigned(1ULL << 63)))
        .set("when", PlistValue(PlistDate::from_unix_seconds(86400)))
        .set("text", PlistValue("hi"));
    auto x = convert_plist_to_xpc(PlistValue(request));
    ASSERT_TRUE(x) << x.error().debug_string();
    EXPECT_EQ(*x, dict({
                      {"a", XPCObject(XpcArray{XPCObject::boolean(true), XPCObject::real(2.5), XPCObject::data({7})})},
                      {"neg", XPCObject::int64(-3)},
                      {"big", XPCObject::uint64(1ULL << 63)},
                      {"when", XPCObject::date(XpcDate{86'400'000'000'000ULL})},
                      {"text", make_xpc_text("hi")},
                  }));

    // Values without an XPC form are refused rather than approximated. The date one second before
    // 1970 has no unsigned nanosecond count, and the uid inside an array shows that a bad element
    // fails the whole conversion.
    struct Bad {
        const char* name;
        PlistValue value;
        XpcError::Kind kind;
    } bad[] = {
        {"NUL in a text", PlistValue(std::string("a\0b", 3)), XpcError::Kind::InvalidCString},
        {"NUL in a key", PlistValue(PlistDictionary{{std::string("k\0", 2), PlistValue(1)}}), XpcError::Kind::InvalidCString},
        {"uid", PlistValue::uid(3), XpcError::Kind::MalformedXpc},
        {"date before 1970", PlistValue(PlistDate::from_unix_seconds(-1)), XpcError::Kind::MalformedXpc},
        {"nested uid", PlistValue(PlistArray{PlistValue(1), PlistValue::uid(1)}), XpcError::Kind::MalformedXpc},
    };
    for (auto& b : bad) {
        auto r = convert_plist_to_xpc(b.value);
        ASSERT_FALSE(r) << b.name;
        ASSERT_NE(r.error().xpc_error(), nullptr) << b.name;
        EXPECT_EQ(r.error().xpc_error()->kind, b.kind) << b.name;
    }
}

// The first argument is updated as well as returned: 0x101 with 0x10000 gives 0x10101 in both
// places. The second part depends on that, since it drops the result of the first call and still
// finds both earlier bits in 0x00400101.
TEST(XpcFlags, CombineAccumulatesInPlace) {
    XPCFlag flag = XPCFlag::custom_word(0x101);
    EXPECT_EQ(combine_xpc_flags(flag, XPCFlag::wanting_reply()), 0x10101u);
    EXPECT_EQ(flag, XPCFlag::custom_word(0x10101));
    XPCFlag start = XPCFlag::always_set();
    combine_xpc_flags(start, XPCFlag::data_flag());
    EXPECT_EQ(combine_xpc_flags(start, XPCFlag::init_handshake()), 0x00400101u);
}

// Pins the text that other checks and log lines compare against: a whole double keeps its ".0",
// quotes in a text are escaped, and a date shows all nine digits of its nanoseconds.
TEST(XpcDebugForms, ObjectsAndMessages) {
    struct Case {
        XPCObject object;
        const char* text;
    } cases[] = {
        {XPCObject::null(), "Null"},
        {XPCObject::boolean(true), "Bool(true)"},
        {XPCObject::real(1.0), "Double(1.0)"},
        {XPCObject::int64(-1), "Int64(-1)"},
        {XPCObject::uint64(7), "UInt64(7)"},
        {XPCObject::date(XpcDate{1'000'000'001}), "Date(1970-01-01T00:00:01.000000001Z)"},
        {make_xpc_text("a\"b"), "String(\"a\\\"b\")"},
        {XPCObject::data({1, 255}), "Data([1, 255])"},
        {XPCObject::uuid(XpcUuid{}), "Uuid(00000000-0000-0000-0000-000000000000)"},
        {dict({{"k", XPCObject(XpcArray{XPCObject::null()})}}), "Dictionary({\"k\": Array([Null])})"},
        {XPCObject::file_transfer(1, XPCObject::null()), "FileTransfer { msg_id: 1, data: Null }"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_xpc_object(c.object), c.text);

    XPCMessage m;
    // The bit 0x200 has no name of its own, so it is printed as Custom. Unnamed bits come after
    // the named ones, as 0x10000000 does further down.
    m.flags = 0x00000201;
    EXPECT_EQ(format_xpc_message(m), "XPCMessage { flags: [AlwaysSet | Custom(0x200)], message_id: None, message: None }");
    m.flags = 0x00030101;
    m.message_id = 1;
    m.message = XPCObject(XpcDictionary{});
    EXPECT_EQ(format_xpc_message(m), "XPCMessage { flags: [AlwaysSet | DataFlag | WantingReply | Reply], "
                                     "message_id: Some(1), message: Some(Dictionary({})) }");
    m.flags = 0x10430101;
    EXPECT_EQ(format_xpc_message(m),
              "XPCMessage { flags: [AlwaysSet | DataFlag | WantingReply | Reply | InitHandshake | Custom(0x10000000)], "
              "message_id: Some(1), message: Some(Dictionary({})) }");
    EXPECT_EQ(format_xpc_flags(0), "[]");
}

}  // namespace
}  // namespace handlet
