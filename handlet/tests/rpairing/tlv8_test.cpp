#include "handlet/rpairing/tlv8.hpp"

#include <gtest/gtest.h>

#include "veltrani/testing/memory_stream.hpp"

namespace handlet {
namespace {

using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

TLV8Entry item(Tlv8Type t, Bytes data) { return TLV8Entry{t, std::move(data)}; }

TEST(Tlv8, GoldenBytesRoundTrip) {
    struct Case {
        const char* name;
        std::vector<TLV8Entry> items;
        const char* hex;
    } cases[] = {
        {"empty list", {}, ""},
        {"one state", {item(Tlv8Type::State, {1})}, "060101"},
        {"method and state", {item(Tlv8Type::Method, {0}), item(Tlv8Type::State, {1})}, "000100 060101"},
        {"empty value", {item(Tlv8Type::Proof, {})}, "0400"},
        {"separator and app info", {item(Tlv8Type::Separator, {}), item(Tlv8Type::AppInfo, {7})}, "ff00 1d0107"},
        {"same type twice stays two items",
         {item(Tlv8Type::PublicKey, {1, 2}), item(Tlv8Type::PublicKey, {3})},
         "03020102 030103"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(encode_tlv8(c.items)), to_hex(from_hex(c.hex))) << c.name;
        auto decoded = decode_tlv8(from_hex(c.hex));
        ASSERT_TRUE(decoded.ok()) << c.name;
        EXPECT_EQ(*decoded, c.items) << c.name;
    }
}

TEST(Tlv8, ValueOf255BytesIsOneItem) {
    const Bytes value(255, 0xAB);
    const auto wire = encode_tlv8(std::vector{item(Tlv8Type::EncryptedData, value)});
    ASSERT_EQ(wire.size(), 257u);
    EXPECT_EQ(wire[0], 5);
    EXPECT_EQ(wire[1], 0xFF);
    auto back = decode_tlv8(wire);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].data, value);
}

TEST(Tlv8, LongerValueSplitsInto255ByteItems) {
    Bytes value(600);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i);
    const auto wire = encode_tlv8(std::vector{item(Tlv8Type::PublicKey, value)});
    auto back = decode_tlv8(wire);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ((*back)[0].data.size(), 255u);
    EXPECT_EQ((*back)[1].data.size(), 255u);
    EXPECT_EQ((*back)[2].data.size(), 90u);
    EXPECT_EQ(join_tlv8_values(*back, Tlv8Type::PublicKey), value);
}

TEST(Tlv8, TrailingLoneByteIsIgnored) {
    for (const char* hex : {"06", "060101 05"}) {
        auto r = decode_tlv8(from_hex(hex));
        ASSERT_TRUE(r.ok()) << hex;
        EXPECT_EQ(r->size(), std::string_view(hex).size() > 2 ? 1u : 0u) << hex;
    }
}

TEST(Tlv8, Errors) {
    struct Case {
        const char* hex;
        RemotePairingError expected;
        const char* text;
    } cases[] = {
        {"0605 0101", RemotePairingError::malformed_tlv(), "Malformed TLV"},
        {"060101 0302 01", RemotePairingError::malformed_tlv(), "Malformed TLV"},
        // The length check comes before the type check.
        {"1e0501", RemotePairingError::malformed_tlv(), "Malformed TLV"},
        {"1e00", RemotePairingError::unknown_tlv(30), "Unknown TLV: 30"},
        {"060101 fe0100", RemotePairingError::unknown_tlv(254), "Unknown TLV: 254"},
    };
    for (const auto& c : cases) {
        auto r = decode_tlv8(from_hex(c.hex));
        ASSERT_FALSE(r.ok()) << c.hex;
        EXPECT_EQ(r.error(), c.expected) << c.hex;
        EXPECT_EQ(format_remote_pairing_error(r.error()), c.text) << c.hex;
    }
}

TEST(Tlv8, EveryTableTypeDecodes) {
    for (int t = 0; t < 256; ++t) {
        const Bytes wire{static_cast<std::uint8_t>(t), 0};
        const bool listed = t <= 29 || t == 255;
        EXPECT_EQ(decode_tlv8(wire).ok(), listed) << t;
    }
}

TEST(Tlv8, DebugForm) {
    EXPECT_EQ(debug_tlv8(item(Tlv8Type::State, {2})), "TLV8Entry { tlv_type: State, data: [2] }");
    EXPECT_EQ(debug_tlv8_entry(255, {}), "TLV8Entry { tlv_type: Separator, data: [] }");
    const std::uint8_t two[] = {2};
    EXPECT_EQ(debug_tlv8_entry(6, two), "TLV8Entry { tlv_type: State, data: [2] }");
}

}  // namespace
}  // namespace handlet
