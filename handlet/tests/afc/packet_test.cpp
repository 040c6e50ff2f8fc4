// The AFC wire format and the reply parsers, without any stream.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "handlet/afc/file_info.hpp"
#include "handlet/afc/packet.hpp"
#include "veltrani/log.hpp"

namespace {

using namespace handlet;

// Five 64-bit fields make a 40-byte header. The values go in unchecked, so tests can build headers
// that break the rules.
std::vector<std::uint8_t> header_bytes(std::uint64_t magic, std::uint64_t entire, std::uint64_t hpl,
                                       std::uint64_t num, std::uint64_t op) {
    std::vector<std::uint8_t> out;
    for (auto v : {magic, entire, hpl, num, op}) append_afc_u64(out, v);
    return out;
}

// Every text gets its own closing zero, the last one included.
std::vector<std::uint8_t> nul_texts(std::initializer_list<std::string_view> texts) {
    std::vector<std::uint8_t> out;
    for (auto t : texts) {
        out.insert(out.end(), t.begin(), t.end());
        out.push_back(0);
    }
    return out;
}

TEST(AfcPacket, RequestLengthsAndWireLayout) {
    auto p = make_afc_request(7, AfcOpcode::MakeDir, {'a', 'b', 'c', 'd', 'e'});
    // 40 header bytes plus 5 path bytes give 45. Without a payload both lengths are the same.
    EXPECT_EQ(p.header.header_payload_len, 45u);
    EXPECT_EQ(p.header.entire_len, 45u);
    auto wire = encode_afc_packet(p);
    ASSERT_EQ(wire.size(), 45u);
    // The magic is a number written low byte first, so its text shows up reversed in the packet.
    EXPECT_EQ(std::memcmp(wire.data(), "CFA6LPAA", 8), 0);
    EXPECT_EQ(wire, [] {
        auto h = header_bytes(kAfcMagic, 45, 45, 7, 9);
        h.insert(h.end(), {'a', 'b', 'c', 'd', 'e'});
        return h;
    }());

    auto with_payload = make_afc_request(0, AfcOpcode::Write, {1, 2, 3, 4, 5, 6, 7, 8}, {9, 9, 9});
    // The header length stops after the 8 header payload bytes (40 + 8 = 48), and the entire
    // length adds the 3 payload bytes, giving 51.
    EXPECT_EQ(with_payload.header.header_payload_len, 48u);
    EXPECT_EQ(with_payload.header.entire_len, 51u);
    auto w = encode_afc_packet(with_payload);
    ASSERT_EQ(w.size(), 51u);
    EXPECT_EQ(std::vector<std::uint8_t>(w.end() - 3, w.end()), (std::vector<std::uint8_t>{9, 9, 9}));
}

TEST(AfcPacket, EncodeWritesTheHeaderAsHeld) {
    // Nothing is recomputed: a packet with deliberately wrong lengths goes out as it is.
    AfcPacket p;
    p.header = {kAfcMagic, 1, 2, 3, 4};
    p.header_payload = {0xAA};
    auto w = encode_afc_packet(p);
    EXPECT_EQ(w, [] {
        auto h = header_bytes(kAfcMagic, 1, 2, 3, 4);
        h.push_back(0xAA);
        return h;
    }());
}

TEST(AfcPacket, HeaderChecks) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<DeviceError> error;
    };
    const std::uint64_t bad_magic = 0x4141504C36414600ULL;
    // All the length failures below share this kind, including lengths that are too large.
    const auto too_short = DeviceErrorKind::UnexpectedResponse;
    // The order of checks matters: with both a bad opcode and a bad magic, the opcode error is
    // expected. Opcode 34 is refused in a header although afc_opcode_name knows it. The length
    // cases pin 40 <= header length <= entire length <= kAfcMaxPacketSize, for example 47 against
    // 48 fails.
    std::vector<Case> cases = {
        {"status", header_bytes(kAfcMagic, 48, 48, 1, 1), std::nullopt},
        {"payload", header_bytes(kAfcMagic, 100, 48, 1, 2), std::nullopt},
        {"op 30", header_bytes(kAfcMagic, 40, 40, 1, 30), std::nullopt},
        {"op 28", header_bytes(kAfcMagic, 40, 40, 1, 28), std::nullopt},
        {"op 0", header_bytes(kAfcMagic, 40, 40, 1, 0), DeviceError::afc(AfcErrorCode::UnknownOpcode)},
        {"op 29", header_bytes(kAfcMagic, 40, 40, 1, 29), DeviceError::afc(AfcErrorCode::UnknownOpcode)},
        {"op 34", header_bytes(kAfcMagic, 40, 40, 1, 34), DeviceError::afc(AfcErrorCode::UnknownOpcode)},
        {"op and magic", header_bytes(bad_magic, 40, 40, 1, 29), DeviceError::afc(AfcErrorCode::UnknownOpcode)},
        {"magic", header_bytes(bad_magic, 40, 40, 1, 1), DeviceError::afc(AfcErrorCode::InvalidMagic)},
        {"hpl below 40", header_bytes(kAfcMagic, 40, 39, 1, 1), DeviceError(too_short)},
        {"hpl zero", header_bytes(kAfcMagic, 0, 0, 1, 1), DeviceError(too_short)},
        {"entire below hpl", header_bytes(kAfcMagic, 47, 48, 1, 1), DeviceError(too_short)},
        {"over the bound", header_bytes(kAfcMagic, kAfcMaxPacketSize + 1, 48, 1, 2), DeviceError(too_short)},
        {"huge", header_bytes(kAfcMagic, ~0ULL, ~0ULL, 1, 2), DeviceError(too_short)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_afc_packet_header(c.bytes);
        if (!c.error) {
            ASSERT_TRUE(r.ok()) << r.error().debug_string();
            // Encoding the decoded header with empty payloads must give the input back, which
            // shows that no field was lost or changed.
            EXPECT_EQ(encode_afc_packet(AfcPacket{*r, {}, {}}), c.bytes);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), c.error->kind());
            // Protocol errors are compared whole, with their code. For length errors the kind is
            // enough.
            if (c.error->is(DeviceErrorKind::Afc)) {
                EXPECT_EQ(r.error(), *c.error);
            }
        }
    }
    // The bound itself is accepted, while the table above shows that one byte more is refused.
    auto bound = decode_afc_packet_header(header_bytes(kAfcMagic, kAfcMaxPacketSize, 48, 1, 2));
    EXPECT_TRUE(bound.ok());
    // One byte less than a full header must fail instead of being read past its end.
    auto short_input = decode_afc_packet_header(std::vector<std::uint8_t>(39, 0));
    EXPECT_FALSE(short_input.ok());
}

TEST(AfcPacket, StatusCodeMapping) {
    // The samples sit at the edges of the known ranges: 23 and 30 are known, 24, 27 and 29 between
    // them are not, and 36 is the last known one before 37. The code 1 << 40 guards against
    // narrowing, since its low 32 bits are zero and would read as Success.
    const std::pair<std::uint64_t, AfcErrorCode> cases[] = {
        {0, AfcErrorCode::Success},         {1, AfcErrorCode::UnknownError},
        {2, AfcErrorCode::OpHeaderInvalid}, {8, AfcErrorCode::ObjectNotFound},
        {23, AfcErrorCode::InternalError},  {24, AfcErrorCode::UnknownError},
        {27, AfcErrorCode::UnknownError},   {29, AfcErrorCode::UnknownError},
        {30, AfcErrorCode::MuxError},       {36, AfcErrorCode::MissingAttribute},
        {37, AfcErrorCode::UnknownError},   {99, AfcErrorCode::UnknownError},
        {1ULL << 40, AfcErrorCode::UnknownError},
    };
    for (auto [code, expected] : cases) EXPECT_EQ(afc_status_code(code), expected) << code;
    EXPECT_EQ(format_device_error(DeviceError::afc(afc_status_code(8))), "afc error: Object not found");
}

TEST(AfcPacket, DebugRendering) {
    AfcPacketHeader h{kAfcMagic, 48, 48, 3, 1};
    EXPECT_EQ(debug_afc_packet_header(h),
              "AfcPacketHeader { magic: 4702127774209492547, entire_len: 48, header_payload_len: 48, "
              "packet_num: 3, operation: Status }");
    // The two payloads show both renderings: a short one is listed in full, and one of 300 bytes
    // is cut and ends with its total count.
    AfcPacket p{h, {1, 2}, std::vector<std::uint8_t>(300, 7)};
    auto text = debug_afc_packet(p);
    EXPECT_NE(text.find("header_payload: [1, 2]"), std::string::npos);
    EXPECT_NE(text.find(", ... 300 bytes]"), std::string::npos);
    EXPECT_EQ(afc_opcode_name(34), "RemovePathAndContents");
    EXPECT_EQ(afc_opcode_name(30), "SetFileTime");
    // A number without an opcode gives no name, not a placeholder text.
    EXPECT_FALSE(afc_opcode_name(29).has_value());
}

TEST(AfcPacket, SplitTexts) {
    struct Case {
        std::vector<std::uint8_t> payload;
        std::vector<std::string> texts;
    };
    // Empty pieces vanish here, which suits name lists. Key and value replies can't be split this
    // way, because an empty value has to keep its place. Bytes that aren't UTF-8 become U+FFFD,
    // written EF BF BD.
    const std::vector<Case> cases = {
        {{}, {}},
        {nul_texts({".", "..", "a.json"}), {".", "..", "a.json"}},
        {{0, 'a', 0, 0, 'b'}, {"a", "b"}},            // leading and doubled zeros dropped, last piece kept
        {{'x', 0xFF, 'y', 0}, {"x\xEF\xBF\xBDy"}},    // invalid byte replaced
        {{0xE2, 0x82, 0}, {"\xEF\xBF\xBD"}},          // truncated sequence is one replacement
        {{0xC3, 0xA9, 0}, {"\xC3\xA9"}},              // valid multibyte kept
    };
    for (const auto& c : cases) EXPECT_EQ(split_afc_texts(c.payload), c.texts);
}

// Keys and values alternate, each closed by a zero, so an empty value shows as two zeros in a row.
// Nothing is checked, which lets tests pass repeated, missing or malformed entries.
std::vector<std::uint8_t> info_payload(std::vector<std::pair<std::string, std::string>> kvs) {
    std::vector<std::uint8_t> out;
    for (auto& [k, v] : kvs) {
        out.insert(out.end(), k.begin(), k.end());
        out.push_back(0);
        out.insert(out.end(), v.begin(), v.end());
        out.push_back(0);
    }
    return out;
}

// The smallest set that parses. Other tests change entries by position (0 is the size, 4 the
// modified time, 5 the birth time), so the order must stay as it is.
std::vector<std::pair<std::string, std::string>> six_keys() {
    return {{"st_size", "1234"},         {"st_blocks", "8"}, {"st_nlink", "1"},
            {"st_ifmt", "S_IFREG"},      {"st_mtime", "1700000000123456789"},
            {"st_birthtime", "-1"}};
}

TEST(AfcFileInfo, ParsesTheRequiredKeys) {
    // The log sink is global, so it is set before parsing and taken away again at the end of the
    // test.
    auto sink = std::make_shared<veltrani::log::MemorySink>();
    veltrani::log::set_sink(sink);
    auto info = parse_afc_file_info(info_payload(six_keys()));
    ASSERT_TRUE(info.ok()) << info.error().debug_string();
    EXPECT_EQ(info->size, 1234u);
    EXPECT_EQ(info->blocks, 8u);
    EXPECT_EQ(info->link_count, "1");
    EXPECT_EQ(info->file_type, "S_IFREG");
    // The text counts nanoseconds since the Unix epoch: the last nine digits are the nanosecond
    // part and the rest are seconds.
    EXPECT_EQ(info->modified, (AfcTime{1700000000, 123456789}));
    // Times before the epoch round down to the earlier second, so -1 ns is second -1 plus
    // 999999999 ns.
    EXPECT_EQ(info->creation, (AfcTime{-1, 999999999}));
    EXPECT_FALSE(info->link_target);
    EXPECT_FALSE(sink->contains("File info kvs not empty"));

    auto kvs = six_keys();
    kvs.push_back({"st_extra", "x"});
    kvs.push_back({"st_link_target", "/var/x"});
    auto more = parse_afc_file_info(info_payload(kvs));
    ASSERT_TRUE(more.ok());
    EXPECT_EQ(more->link_target, "/var/x");
    auto events = sink->events();
    // Both parses log to the same sink, so a single event means the first stayed silent. The
    // message lists only st_extra, because the optional link target counts as a known key.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, veltrani::log::Level::Warn);
    EXPECT_EQ(events[0].message, R"(File info kvs not empty: {"st_extra": "x"})");
    veltrani::log::set_sink(nullptr);
}

TEST(AfcFileInfo, EmptyValueKeepsLaterKeysInPlace) {
    // An empty link target must not shift the keys after it onto wrong values.
    auto kvs = six_keys();
    // The pair goes in front of st_nlink. If empty pieces were dropped, "st_nlink" would become
    // the link target and "1" the next key.
    kvs.insert(kvs.begin() + 2, {"st_link_target", ""});
    auto info = parse_afc_file_info(info_payload(kvs));
    ASSERT_TRUE(info.ok()) << info.error().debug_string();
    // An empty target is present but empty, unlike the absent one when the key is missing.
    EXPECT_EQ(info->link_target, "");
    EXPECT_EQ(info->link_count, "1");
    EXPECT_EQ(info->file_type, "S_IFREG");
}

TEST(AfcFileInfo, MissingOrUnparsableValues) {
    // Whole-text parsing is required: blanks, hex prefixes, fractions and lone or doubled signs
    // all fail. 18446744073709551616 is 2^64, one above the unsigned range, and
    // 9223372036854775808 is 2^63, one above the signed range.
    const std::pair<const char*, const char*> bad[] = {
        {"st_size", "12 34"}, {"st_size", "-5"},  {"st_size", "+"},   {"st_size", ""},
        {"st_size", "0x10"},  {"st_size", "18446744073709551616"},   {"st_blocks", "1.5"},
        {"st_mtime", "-"},    {"st_mtime", "9223372036854775808"},   {"st_birthtime", "+-1"},
        {"st_birthtime", " 1"},
    };
    for (auto [key, value] : bad) {
        SCOPED_TRACE(std::string(key) + "=" + value);
        auto kvs = six_keys();
        for (auto& kv : kvs)
            if (kv.first == key) kv.second = value;
        auto r = parse_afc_file_info(info_payload(kvs));
        ASSERT_FALSE(r.ok());
        // A value that can't be parsed is reported just like a key that isn't there.
        EXPECT_EQ(r.error(), DeviceError::afc(AfcErrorCode::MissingAttribute));
        EXPECT_EQ(r.error().to_string(), "afc error: Missing file attribute");
    }
    // Each key is removed in turn with the other five intact, so every one of them is shown to be
    // required.
    for (const char* key : {"st_size", "st_blocks", "st_birthtime", "st_mtime", "st_nlink", "st_ifmt"}) {
        SCOPED_TRACE(key);
        auto kvs = six_keys();
        std::erase_if(kvs, [&](auto& kv) { return kv.first == key; });
        auto r = parse_afc_file_info(info_payload(kvs));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), DeviceError::afc(AfcErrorCode::MissingAttribute));
    }
}

TEST(AfcFileInfo, NumberForms) {
    // A single plus sign and leading zeros are accepted, and the last entry is the largest
    // unsigned 64-bit value.
    const std::pair<const char*, std::uint64_t> sizes[] = {
        {"0", 0}, {"+7", 7}, {"007", 7}, {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()}};
    for (auto [text, value] : sizes) {
        auto kvs = six_keys();
        kvs[0].second = text;
        auto r = parse_afc_file_info(info_payload(kvs));
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(r->size, value);
    }
    auto kvs = six_keys();
    // The modified time takes the lowest signed 64-bit value and the birth time the highest, the
    // latter with a plus sign.
    kvs[4].second = "-9223372036854775808";
    kvs[5].second = "+9223372036854775807";
    auto r = parse_afc_file_info(info_payload(kvs));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->modified, AfcTime::from_unix_nanos(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(r->creation, (AfcTime{9223372036, 854775807}));
}

TEST(AfcTime, FromUnixNanos) {
    // Nanoseconds stay within 0 to 999999999 by rounding seconds down. For -1000000001 that gives
    // -2 s + 999999999 ns, where plain division would give -1 s and -1 ns. An exact -1 s keeps a
    // zero nanosecond part.
    const std::pair<std::int64_t, AfcTime> cases[] = {
        {0, {0, 0}},
        {1'500'000'000, {1, 500'000'000}},
        {-1, {-1, 999'999'999}},
        {-1'000'000'000, {-1, 0}},
        {-1'000'000'001, {-2, 999'999'999}},
        {std::numeric_limits<std::int64_t>::min(), {-9223372037, 145'224'192}},
    };
    for (auto [nanos, expected] : cases) {
        auto t = AfcTime::from_unix_nanos(nanos);
        EXPECT_EQ(t, expected) << nanos;
        // The way back must be exact too. For the lowest value, -9223372037 s times a billion is
        // already below the 64-bit range before the nanoseconds are added, so the order of the
        // arithmetic matters.
        EXPECT_EQ(t.time_point().time_since_epoch().count(), nanos);
    }
}

}  // namespace
