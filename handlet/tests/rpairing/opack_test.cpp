/*
 * Pins the OPACK codec to exact bytes, mostly by encoding a value, comparing the hex and decoding
 * it back to an equal value. Further tables feed malformed input to the decoder and compare the
 * whole error text, and separately its kind, so rewording a message breaks them. The rest covers
 * the limits where the encoding changes form, the nesting bound, the position kept by the
 * incremental reader, and values the encoder must refuse.
 */
#include "handlet/rpairing/opack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "veltrani/testing/memory_stream.hpp"

namespace handlet {
namespace {

using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

std::string hex_of(const PlistValue& v) { return to_hex(opack_to_bytes(v)); }
// Passes the hex through bytes and back, which drops the spaces that group tag and payload in the
// tables, so it can be compared with to_hex output.
std::string norm(const char* hex) { return to_hex(from_hex(hex)); }

PlistValue uint_value(std::uint64_t v) { return PlistValue(PlistInteger::from_unsigned(v)); }

// Integers up to 39 fit in the tag as 0x08 + value, so 39 is 0x2f, while 40 needs tag 0x30 and a
// byte. 300 goes straight to the four-byte form, 32 2c010000. Integers are little-endian and reals
// big-endian, as 1.5 shows with 3fc00000.
TEST(Opack, GoldenEncodings) {
    Bytes sixteen(16);
    for (std::size_t i = 0; i < 16; ++i) sixteen[i] = static_cast<std::uint8_t>(i);
    struct Case {
        const char* name;
        PlistValue value;
        std::string hex;
    } cases[] = {
        {"dictionary", PlistValue(PlistDictionary{{"name", "PC"}}), norm("e1 446e616d65 425043")},
        {"true", PlistValue(true), norm("01")},
        {"false", PlistValue(false), norm("02")},
        {"0", uint_value(0), norm("08")},
        {"39", uint_value(39), norm("2f")},
        {"40", uint_value(40), norm("3028")},
        {"255", uint_value(255), norm("30ff")},
        {"300", uint_value(300), norm("322c010000")},
        {"65535", uint_value(65535), norm("32ffff0000")},
        {"2^32", uint_value(1ull << 32), norm("33 0000000001000000")},
        {"1.5", PlistValue(1.5), norm("35 3fc00000")},
        {"0.1", PlistValue(0.1), norm("36 3fb999999999999a")},
        {"16 bytes", PlistValue::data(sixteen), "80" + to_hex(sixteen)},
        {"empty text", PlistValue(""), norm("40")},
        {"empty data", PlistValue::data({}), norm("70")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_of(c.value), c.hex) << c.name;
        // Decodes the expected hex, not the encoder's output, so the decoder is held to the table
        // on its own.
        auto back = decode_opack(from_hex(c.hex));
        ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message;
        EXPECT_EQ(*back, c.value) << c.name;
    }
}

// Lengths up to 32 sit in the tag: 0x40 + 32 is 0x60 for text, and 0x70 + 32 is 0x90 for data.
// Beyond that a one, two or four-byte little-endian length follows, so 256 is written 00 01 after
// tag 0x62 or 0x92.
TEST(Opack, LengthFormBoundaries) {
    struct Case {
        std::size_t n;
        const char* text_prefix;
        const char* data_prefix;
    } cases[] = {
        {32, "60", "90"},
        {33, "6121", "9121"},
        {255, "61ff", "91ff"},
        {256, "620001", "920001"},
        {65536, "6300000100", "9300000100"},
    };
    for (const auto& c : cases) {
        const std::string text(c.n, 'a');
        const Bytes data(c.n, 0x5A);
        const auto t = opack_to_bytes(PlistValue(text));
        const auto d = opack_to_bytes(PlistValue::data(data));
        const Bytes tp = from_hex(c.text_prefix), dp = from_hex(c.data_prefix);
        // Only the prefix is compared as hex; the size check and the decoding below cover the
        // body, which reaches 65536 bytes.
        EXPECT_EQ(to_hex(Bytes(t.begin(), t.begin() + tp.size())), to_hex(tp)) << c.n;
        EXPECT_EQ(to_hex(Bytes(d.begin(), d.begin() + dp.size())), to_hex(dp)) << c.n;
        EXPECT_EQ(t.size(), tp.size() + c.n);
        EXPECT_EQ(*decode_opack(t), PlistValue(text)) << c.n;
        EXPECT_EQ(*decode_opack(d), PlistValue::data(data)) << c.n;
    }
}

// The low four bits of the tag hold the count, but 0xDF marks the open form, so an array of 15
// cannot be counted and needs a terminator.
TEST(Opack, ArraysCountedUpTo14ThenOpenEnded) {
    for (std::size_t n : {0u, 1u, 14u, 15u, 20u}) {
        PlistArray items;
        for (std::size_t i = 0; i < n; ++i) items.push_back(uint_value(i));
        const auto wire = opack_to_bytes(PlistValue(items));
        if (n < 15) {
            EXPECT_EQ(wire.front(), 0xD0 + n) << n;
            // Each item here is below 40 and takes one byte, so 14 items make 15 bytes.
            EXPECT_EQ(wire.size(), 1 + n) << n;
        } else {
            EXPECT_EQ(wire.front(), 0xDF) << n;
            EXPECT_EQ(wire.back(), 0x03) << n;
            // The open form adds a tag and a terminator: 15 items make 17 bytes.
            EXPECT_EQ(wire.size(), 2 + n) << n;
        }
        EXPECT_EQ(*decode_opack(wire), PlistValue(items)) << n;
        // The open form of any length reads the same.
        Bytes open{0xDF};
        // 0x08 + i is the one-byte form of i, valid here because i stays below 20.
        for (std::size_t i = 0; i < n; ++i) open.push_back(static_cast<std::uint8_t>(0x08 + i));
        open.push_back(0x03);
        EXPECT_EQ(*decode_opack(open), PlistValue(items)) << n;
    }
}

TEST(Opack, DictionariesKeepOrderAndOpenFormAbove14) {
    PlistDictionary dict;
    // Keys run from k20 down to k6, so sorting them would put k10 first and fail the order checks
    // below.
    for (int i = 0; i < 15; ++i) dict.insert("k" + std::to_string(20 - i), uint_value(static_cast<std::uint64_t>(i)));
    const auto wire = opack_to_bytes(PlistValue(dict));
    EXPECT_EQ(wire.front(), 0xEF);
    EXPECT_EQ(wire.back(), 0x03);
    auto back = decode_opack(wire);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->as_dict()->size(), 15u);
    EXPECT_EQ(back->as_dict()->entry(0).key, "k20");
    EXPECT_EQ(back->as_dict()->entry(14).key, "k6");
}

// The wire holds a = 0, b = 2, a = 1. The second a overwrites the value in the first slot, leaving
// two entries from a declared count of three.
TEST(Opack, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    auto v = decode_opack(from_hex("e3 4161 08 4162 0a 4161 09"));
    ASSERT_TRUE(v.ok()) << v.error().message;
    const auto& d = *v->as_dict();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.entry(0).key, "a");
    EXPECT_EQ(d.get_uint("a"), 1u);
    EXPECT_EQ(d.get_uint("b"), 2u);
    EXPECT_EQ(*decode_opack(from_hex("e2 4161 08 4161 09")), PlistValue(PlistDictionary{{"a", uint_value(1)}}));
}

TEST(Opack, RealsPickTheShortFormWhenExact) {
    EXPECT_EQ(hex_of(PlistValue(std::numeric_limits<double>::infinity())), norm("35 7f800000"));
    // NaN is unequal even to itself, so comparing it after narrowing cannot show it exact; the
    // eight-byte form is expected.
    EXPECT_EQ(opack_to_bytes(PlistValue(std::nan(""))).front(), 0x36);
    EXPECT_EQ(opack_to_bytes(PlistValue(1e300)).front(), 0x36);  // beyond single precision
    EXPECT_EQ(opack_to_bytes(PlistValue(-2.0)).front(), 0x35);
    EXPECT_EQ(*decode_opack(from_hex("35 bf800000")), PlistValue(-1.0));
}

// A missing one-byte integer or length gives the same message as a missing tag, as "30" and "61"
// show. The UTF-8 offset counts within the string: in 4261c3 the bad byte is at 1. The length of
// 2^64 - 1 must be refused against the bytes left, since adding it to a position would wrap.
TEST(Opack, DecodeErrors) {
    struct Case {
        const char* hex;
        std::string error;
    } cases[] = {
        {"", "unexpected EOF while reading OPACK tag"},
        {"03", "unexpected OPACK terminator"},
        {"0908", "unexpected trailing bytes after OPACK payload: 1"},
        {"d103", "unexpected OPACK terminator"},
        {"df08", "unexpected EOF while reading OPACK tag"},
        {"e10808", "dictionary key is not a string"},
        {"e14161 03", "unexpected OPACK terminator"},
        {"31", "unsupported OPACK tag: 0x31"},
        {"34", "unsupported OPACK tag: 0x34"},
        {"04", "unsupported OPACK tag: 0x04"},
        {"9a", "unsupported OPACK tag: 0x9a"},
        {"ff", "unsupported OPACK tag: 0xff"},
        {"30", "unexpected EOF while reading OPACK tag"},
        {"61", "unexpected EOF while reading OPACK tag"},
        {"9205", "unexpected EOF while reading 2 bytes"},
        {"32 0102", "unexpected EOF while reading 4 bytes"},
        {"36 01", "unexpected EOF while reading 8 bytes"},
        {"456162", "unexpected EOF while reading 5 bytes"},
        {"94 ffffffffffffffff 00", "unexpected EOF while reading 18446744073709551615 bytes"},
        {"41ff", "invalid UTF-8 string in OPACK payload: invalid UTF-8 sequence at byte 0"},
        {"4261c3", "invalid UTF-8 string in OPACK payload: invalid UTF-8 sequence at byte 1"},
    };
    for (const auto& c : cases) {
        auto r = decode_opack(from_hex(c.hex));
        ASSERT_FALSE(r.ok()) << c.hex;
        EXPECT_EQ(r.error().message, c.error) << c.hex;
    }
}

// Callers can branch on the kind without parsing text. Both an absent tag and a body cut short
// count as Truncated.
TEST(Opack, DecodeErrorsSayTheirKind) {
    const struct {
        const char* hex;
        OpackErrorKind kind;
    } cases[] = {
        {"", OpackErrorKind::Truncated},
        {"456162", OpackErrorKind::Truncated},
        {"d103", OpackErrorKind::Terminator},
        {"9a", OpackErrorKind::UnsupportedTag},
        {"41ff", OpackErrorKind::InvalidUtf8},
        {"e10808", OpackErrorKind::KeyNotText},
        {"0908", OpackErrorKind::TrailingBytes},
    };
    for (const auto& c : cases) {
        auto r = decode_opack(from_hex(c.hex));
        ASSERT_FALSE(r.ok()) << c.hex;
        EXPECT_EQ(r.error().kind, c.kind) << c.hex;
    }
}

TEST(Opack, NestingIsBounded) {
    // 0xD1 is an array of one, so this nests kMaxOpackDepth arrays around the integer 0. That
    // depth must pass, and one more array in front must fail.
    Bytes deep(kMaxOpackDepth, 0xD1);
    deep.push_back(0x08);
    EXPECT_TRUE(decode_opack(deep).ok());
    deep.insert(deep.begin(), 0xD1);
    auto r = decode_opack(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "OPACK nesting deeper than 64 levels");
    EXPECT_EQ(r.error().kind, OpackErrorKind::TooDeep);
}

TEST(Opack, ReadValueAdvancesOnlyOnSuccess) {
    // Holds 0, then "a", then a lone tag 0x32 whose four bytes are absent.
    const Bytes wire = from_hex("08 4161 32");
    std::size_t pos = 0;
    EXPECT_EQ(*read_opack_value(wire, pos), uint_value(0));
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(*read_opack_value(wire, pos), PlistValue("a"));
    EXPECT_EQ(pos, 3u);
    EXPECT_FALSE(read_opack_value(wire, pos).ok());
    // The failed read had consumed the tag, yet the position stays at 3, so a caller can retry
    // from there once more bytes arrive.
    EXPECT_EQ(pos, 3u);
}

// OPACK as encoded here has no negative integers, dates or UIDs, and the encoder reports that as
// an error.
TEST(Opack, ValuesOutsideTheSubsetAreRefused) {
    Bytes out;
    auto negative = try_encode_opack(PlistValue(-1), out);
    ASSERT_FALSE(negative.ok());
    EXPECT_EQ(negative.error(), (OpackError{OpackErrorKind::NoOpackForm, "a negative integer has no OPACK form"}));
    EXPECT_FALSE(try_encode_opack(PlistValue(PlistDate::from_unix_seconds(0)), out).ok());
    EXPECT_FALSE(try_encode_opack(PlistValue::uid(1), out).ok());
    // A refusal inside a container must surface as the failure of the whole value.
    EXPECT_FALSE(try_encode_opack(PlistValue(PlistArray{PlistValue::uid(1)}), out).ok());
}

}  // namespace
}  // namespace handlet
