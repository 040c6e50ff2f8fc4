/*
 * Checks the DVT message codec against bytes laid out by hand, so that an encoder and decoder
 * sharing the same mistake would still be caught. Small builders append little-endian words and
 * put together fragment headers, payload headers and archives. Encoding tests compare whole
 * messages with those bytes, aux tests call the block decoder directly, and read tests push the
 * bytes through a memory stream into read_dvt_message. Malformed input must come back as an error
 * with a known text, and a final randomized run only asks that decoding survives.
 */
#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <asio/io_context.hpp>

#include <cstring>
#include <random>

#include "duplex_stream.hpp"
#include "handlet/dvt/message.hpp"
#include "keyed_archive/keyed_archive.hpp"

using namespace handlet;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Shifting the value, not copying its memory, keeps the low byte first on any host.
void le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void le64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A fragment header written by hand, independent of the encoder.
Bytes fragment(std::uint16_t id, std::uint16_t count, std::uint32_t length, std::uint32_t identifier,
               std::uint32_t conversation, std::int32_t channel, bool expects_reply = false) {
    // The fields add up to 32 bytes, the value of the second word. The length is whatever the
    // caller passes, so it can disagree with the bytes that follow.
    Bytes b;
    le32(b, 0x1F3D5B79);
    le32(b, 32);
    b.push_back(static_cast<std::uint8_t>(id));
    b.push_back(static_cast<std::uint8_t>(id >> 8));
    b.push_back(static_cast<std::uint8_t>(count));
    b.push_back(static_cast<std::uint8_t>(count >> 8));
    le32(b, length);
    le32(b, identifier);
    le32(b, conversation);
    le32(b, static_cast<std::uint32_t>(channel));
    le32(b, expects_reply ? 1 : 0);
    return b;
}

// 16 bytes: the type and three zeros, then three words. The total covers aux and data together but
// not this header, so a message with only data has an aux length of 0 and the total equal to the
// data size.
Bytes payload_header(std::uint32_t aux_len, std::uint32_t total_len, std::uint8_t type = 2) {
    Bytes b{type, 0, 0, 0};
    le32(b, aux_len);
    le32(b, total_len);
    le32(b, 0);
    return b;
}

Bytes archive(PlistValue v) { return std::move(keyed_archive::encode_keyed_archive(std::move(v))).value(); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Feeds `wire` to read_dvt_message through a memory stream, then closes it.
DeviceResult<DvtMessage> read_from(const Bytes& wire) {
    asio::io_context ctx;
    std::optional<DeviceResult<DvtMessage>> out;
    auto [ours, peer] = dvt_test::make_duplex();
    // The lambda is called and its coroutine run within one full expression, so the captured
    // references stay valid for as long as the run lasts.
    bool done = veltrani::testing::run_until_done(ctx, [&, &ours = ours, &peer = peer]() -> asio::awaitable<void> {
        co_await dvt_test::write_bytes(*peer, wire);
        // Closing after the write turns missing bytes into an end of stream. Otherwise a truncated
        // message would leave the read waiting until the time limit.
        peer->close_output();
        out.emplace(co_await read_dvt_message(*ours));
    }(), std::chrono::seconds(10));
    EXPECT_TRUE(done);
    return std::move(*out);
}

}  // namespace

TEST(DvtEncode, EmptyMessageIs48BytesWithHeadersAsHeld) {
    DvtMessage m;
    m.message_header.identifier = 7;
    m.message_header.conversation_index = 2;
    m.message_header.channel = -3;
    m.message_header.expects_reply = true;
    Bytes wire = encode_dvt_message(m);
    // The length 16 is the bare payload header, which with the 32-byte fragment header gives 48.
    // The negative channel is written unchanged, and the type stays at its default 2 even with
    // conversation index 2.
    EXPECT_EQ(wire, concat({fragment(0, 1, 16, 7, 2, -3, true), payload_header(0, 0)}));
}

TEST(DvtEncode, MethodCallLengthsCoverAuxAndSelector) {
    Bytes lat = archive(48.8566);
    Bytes lon = archive(2.3522);
    Bytes sel = archive("simulateLocationWithLatitude:longitude:");
    DvtMessage m;
    m.message_header.identifier = 2;
    m.message_header.channel = 1;
    m.message_header.expects_reply = true;
    m.aux = Aux{{}, {AuxValue::array(lat), AuxValue::array(lon)}};
    m.data = PlistValue("simulateLocationWithLatitude:longitude:");
    Bytes wire = encode_dvt_message(m);

    // 16 bytes of block header, then for each value 12 bytes (marker, type and size words) plus
    // its archive. With archives of 100 bytes this would be 16 + 2 * 112 = 240.
    const std::uint32_t aux_len = 16 + 2 * (12 + static_cast<std::uint32_t>(lat.size()));
    // The formula above doubles one size, so it holds only if both archives are equally long.
    ASSERT_EQ(lat.size(), lon.size());
    Bytes aux;
    le32(aux, 0x1F0);
    le32(aux, 0);
    // The block's size word leaves out its own 16-byte header, while the payload header's aux
    // length includes it.
    le32(aux, aux_len - 16);
    le32(aux, 0);
    for (const Bytes* a : {&lat, &lon}) {
        le32(aux, 10);
        le32(aux, 2);
        le32(aux, static_cast<std::uint32_t>(a->size()));
        aux.insert(aux.end(), a->begin(), a->end());
    }
    // The selector archive follows the aux block directly, so the total is the sum of both and the
    // fragment length adds 16 more.
    const std::uint32_t total = aux_len + static_cast<std::uint32_t>(sel.size());
    EXPECT_EQ(wire, concat({fragment(0, 1, 16 + total, 2, 0, 1, true), payload_header(aux_len, total), aux, sel}));

    // And it reads back as sent (odd conversation index keeps the channel).
    auto back = decode_dvt_payload(MessageHeader{}, ByteSpan(wire).subspan(32));
    ASSERT_TRUE(back) << back.error().debug_string();
    ASSERT_TRUE(back->aux);
    EXPECT_EQ(back->aux->values, m.aux->values);
    EXPECT_EQ(*back->data, *m.data);
    // The undecoded archive bytes are kept next to the decoded value.
    EXPECT_EQ(back->raw_data, sel);
}

TEST(DvtEncode, AckTravelsBackOnTheWireChannel) {
    // Received on wire -3 with index 0: read as 3; answered with index 1 on wire -3.
    Bytes ack = build_dvt_ack(3, 9, 0, {});
    // An acknowledgement without a payload has type 0; with one it has type 3, as in the next
    // case. There index 1 leaves channel 4 unchanged and is answered with index 2, and the length
    // is 16 + 2 = 18.
    EXPECT_EQ(ack, concat({fragment(0, 1, 16, 9, 1, -3), payload_header(0, 0, 0)}));
    Bytes with_payload = build_dvt_ack(4, 1, 1, Bytes{0xAA, 0xBB});
    EXPECT_EQ(with_payload, concat({fragment(0, 1, 18, 1, 2, 4), payload_header(0, 2, 3), Bytes{0xAA, 0xBB}}));
    // INT32_MIN has no positive counterpart; negation wraps rather than overflowing.
    EXPECT_EQ(wrapping_negate(INT32_MIN), INT32_MIN);
    // Reading negates the channel at index 0 and leaves it alone at index 1.
    EXPECT_EQ(dvt_wire_to_local_channel(-3, 0), 3);
    EXPECT_EQ(dvt_wire_to_local_channel(-3, 1), -3);
}

TEST(DvtAux, RoundTripsEveryKind) {
    std::vector<AuxValue> values{AuxValue::string("héllo"), AuxValue::array({1, 2, 3}), AuxValue::u32_value(0xFFFFFFFF),
                                 AuxValue::i64_value(-5), AuxValue::double_value(-12.25), AuxValue::null(),
                                 AuxValue::string("")};
    // Null is written as its key marker alone, so it only round-trips last.
    std::vector<AuxValue> without_null(values);
    // Index 5 is the null. A value after it would follow a marker that has no type word of its
    // own.
    without_null.erase(without_null.begin() + 5);
    auto decoded = decode_aux(encode_aux(without_null));
    ASSERT_TRUE(decoded) << decoded.error().debug_string();
    EXPECT_EQ(decoded->values, without_null);
    // No values still leaves the 16-byte block header, and that alone decodes to an empty list.
    EXPECT_EQ(encode_aux({}).size(), 16u);
    EXPECT_EQ(decode_aux(encode_aux({}))->values.size(), 0u);
}

TEST(DvtAux, DecodesTheDocumentedLayouts) {
    Bytes block;
    le32(block, 0x1F0);
    le32(block, 0);
    // Two values of 12 bytes each: marker 10, type 3 and the number.
    le32(block, 24);
    le32(block, 0);
    for (std::uint32_t v : {5u, 7u}) {
        le32(block, 10);
        le32(block, 3);
        le32(block, v);
    }
    auto aux = decode_aux(block);
    ASSERT_TRUE(aux);
    EXPECT_EQ(aux->values, (std::vector<AuxValue>{AuxValue::u32_value(5), AuxValue::u32_value(7)}));
    EXPECT_EQ(aux->header, AuxHeader{});

    // The kind is chosen by the low byte of the type word.
    Bytes v{0x03, 0x01, 0, 0, 42, 0, 0, 0};
    std::size_t at = 0;
    auto u = decode_aux_value(v, at);
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, AuxValue::u32_value(42));
    // The position moves past the type word and the value, 4 + 4 bytes, so the next value can be
    // read from there.
    EXPECT_EQ(at, 8u);

    // Another first byte: header kept, markers skipped, nested dictionaries skipped whole.
    Bytes other;
    // Here the third and fourth words are plain header fields. Read as a 64-bit size, 3 and 4
    // would reach far beyond the block and fail.
    le32(other, 0x11);
    le32(other, 2);
    le32(other, 3);
    le32(other, 4);
    le32(other, 10);
    // A nested dictionary is type 0xF0, one more word, a 64-bit length and then that many bytes.
    le32(other, 0xF0);
    le32(other, 0);
    le64(other, 4);
    // These 4 bytes are the dictionary's body; they must be jumped over, not taken as a type.
    le32(other, 0xDEADBEEF);
    // This value comes without a marker in front of it, so markers can't be required in this form.
    le32(other, 6);
    le64(other, static_cast<std::uint64_t>(-9));
    other.push_back(0);  // fewer than 4 trailing bytes end the block
    auto skipped = decode_aux(other);
    ASSERT_TRUE(skipped) << skipped.error().debug_string();
    EXPECT_EQ(skipped->header, (AuxHeader{0x11, 2, 3, 4}));
    EXPECT_EQ(skipped->values, std::vector<AuxValue>{AuxValue::i64_value(-9)});
}

TEST(DvtAux, MalformedBlocksFailWithTheirKinds) {
    // The size is only claimed here; each case decides how many bytes really follow.
    auto header = [](std::uint64_t size_words) {
        Bytes b;
        le32(b, 0x1F0);
        le32(b, 0);
        le64(b, size_words);
        return b;
    };
    struct Case {
        const char* name;
        Bytes block;
        std::string text;
    };
    // The size 8 matches the marker and type words, so the type itself is the only thing wrong.
    Bytes unknown = header(8);
    le32(unknown, 10);
    le32(unknown, 4);
    // The size 12 is honest about the block, and the failure comes from the string length inside
    // it.
    Bytes truncated = header(12);
    le32(truncated, 10);
    le32(truncated, 1);
    le32(truncated, 100);  // a string of 100 bytes that are not there
    Bytes bad_utf8 = header(14);
    le32(bad_utf8, 10);
    le32(bad_utf8, 1);
    le32(bad_utf8, 2);
    // C0 80 is an overlong form of the zero character, which UTF-8 forbids.
    bad_utf8.push_back(0xC0);
    bad_utf8.push_back(0x80);
    // In a block starting with 0xF0 a dictionary isn't skipped but refused, and its type 0xF0 is
    // reported as 240.
    Bytes nested_value = header(8);
    le32(nested_value, 10);
    le32(nested_value, 0xF0);
    // The expected count includes the header: a claimed 100 gives 116. For the largest 64-bit
    // size, adding 16 would wrap round to 15 and pass as small enough, so the check has to hold
    // without that wrap.
    std::vector<Case> cases{
        {"shorter than its header", Bytes{0xF0, 1, 0}, "not enough bytes, expected 16, got 3"},
        {"size beyond the block", header(100), "not enough bytes, expected 116, got 16"},
        {"size that would overflow", header(~0ull), "not enough bytes"},
        {"unknown type", unknown, "Unknown aux value type: 4"},
        {"value past the end", truncated, "device socket io failed"},
        {"text not UTF-8", bad_utf8, "can't convert bytes to utf8"},
        {"dictionary as a value", nested_value, "Unknown aux value type: 240"},
    };
    for (const auto& c : cases) {
        auto r = decode_aux(c.block);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error().to_string();
    }
}

TEST(DvtAux, TypedArgumentHelpers) {
    EXPECT_EQ(*aux_value_text(AuxValue::string("x")), "x");
    EXPECT_EQ(*aux_value_text(AuxValue::array(archive("com.example"))), "com.example");
    EXPECT_EQ(aux_value_text(AuxValue::u32_value(1)).error().to_string(), "unexpected response from device: unexpected response");
    // Bytes that aren't an archive fail as an archive error, while a value of the wrong kind, just
    // above, is an unexpected response.
    EXPECT_EQ(aux_value_text(AuxValue::array({1, 2, 3})).error().to_string(), "NSKeyedArchive error");
    auto dict = aux_value_dictionary(AuxValue::array(archive(PlistDictionary{{"k", 1}})));
    ASSERT_TRUE(dict);
    EXPECT_EQ(*dict->get_uint("k"), 1u);
    // The archive is valid here, but it holds text and not a dictionary.
    EXPECT_FALSE(aux_value_dictionary(AuxValue::array(archive("text"))));

    EXPECT_EQ(*aux_value_channel_code(AuxValue::u32_value(3)), 3);
    EXPECT_EQ(*aux_value_channel_code(AuxValue::i64_value(-7)), -7);
    // Channel codes are signed 32-bit, so 2^31 is the first value too large. It is refused from
    // either integer kind instead of turning negative.
    EXPECT_FALSE(aux_value_channel_code(AuxValue::u32_value(0x80000000u)));
    EXPECT_FALSE(aux_value_channel_code(AuxValue::i64_value(1ll << 31)));
    EXPECT_FALSE(aux_value_channel_code(AuxValue::string("3")));
}

TEST(DvtRead, SingleAndFragmentedMessages) {
    Bytes sel = archive("hello");
    Bytes body = concat({payload_header(0, static_cast<std::uint32_t>(sel.size())), sel});

    auto single = read_from(concat({fragment(0, 1, static_cast<std::uint32_t>(body.size()), 4, 0, -3), body}));
    ASSERT_TRUE(single) << single.error().debug_string();
    EXPECT_EQ(single->message_header.channel, 3);  // opened on wire -3: our code 3
    EXPECT_EQ(*single->data, PlistValue("hello"));

    // A header-only fragment 0 of 3, then the payload in two pieces.
    Bytes a(body.begin(), body.begin() + 10), b(body.begin() + 10, body.end());
    // Fragment 0 announces the whole body size but brings no bytes. The cut after 10 bytes falls
    // inside the 16-byte payload header, so the pieces must be joined before anything is parsed.
    auto fragmented = read_from(concat({fragment(0, 3, static_cast<std::uint32_t>(body.size()), 9, 1, 2),
                                        fragment(1, 3, static_cast<std::uint32_t>(a.size()), 9, 1, 2), a,
                                        fragment(2, 3, static_cast<std::uint32_t>(b.size()), 9, 1, 2), b}));
    ASSERT_TRUE(fragmented) << fragmented.error().debug_string();
    // The header handed back is that of the last fragment, so its length is the size of the last
    // piece and not of the whole message.
    EXPECT_EQ(fragmented->message_header.fragment_id, 2);
    EXPECT_EQ(fragmented->message_header.length, b.size());
    EXPECT_EQ(fragmented->message_header.identifier, 9u);
    EXPECT_EQ(*fragmented->data, PlistValue("hello"));
}

TEST(DvtRead, RejectsMalformedFramesAndPayloads) {
    Bytes ok_body = payload_header(0, 0);
    // The aux length promises 40 bytes but only 8 follow: 16 + 40 = 56 needed, 16 + 8 = 24 there.
    Bytes short_aux = concat({payload_header(40, 40), Bytes(8, 0)});
    // A total of 4 with 16 bytes of aux would make the data size negative, or huge when unsigned.
    Bytes total_below_aux = concat({payload_header(16, 4), encode_aux({})});
    Bytes bad_archive = concat({payload_header(0, 4), Bytes{1, 2, 3, 4}});
    struct Case {
        const char* name;
        Bytes wire;
        std::string text;
    };
    // The oversized length comes with no payload at all, yet the expected text isn't an io
    // failure, so the size must be refused before the body is read. In the continuation cases
    // fragment 1 differs from fragment 0 in just the identifier or just the channel, since both
    // have to match.
    std::vector<Case> cases{
        {"end of stream in a header", Bytes(20, 0), "device socket io failed"},
        {"end of stream in a payload", concat({fragment(0, 1, 100, 1, 0, 0), ok_body}), "device socket io failed"},
        {"fragment count 0", concat({fragment(0, 0, 16, 1, 0, 0), ok_body}), "fragment count"},
        {"fragment id beyond count", concat({fragment(3, 2, 16, 1, 0, 0), ok_body}), "beyond"},
        {"continuation of another message",
         concat({fragment(0, 2, 16, 1, 0, 0), fragment(1, 2, 16, 2, 0, 0), ok_body}), "continue"},
        {"continuation on another channel",
         concat({fragment(0, 2, 16, 1, 0, 0), fragment(1, 2, 16, 1, 0, 5), ok_body}), "continue"},
        {"hostile length", fragment(0, 1, 0xFFFFFFF0u, 1, 0, 0), "too large"},
        {"payload shorter than its header", concat({fragment(0, 1, 4, 1, 0, 0), Bytes(4, 0)}),
         "not enough bytes, expected 16, got 4"},
        {"aux beyond the payload", concat({fragment(0, 1, static_cast<std::uint32_t>(short_aux.size()), 1, 0, 0), short_aux}),
         "not enough bytes, expected 56, got 24"},
        {"total below aux", concat({fragment(0, 1, static_cast<std::uint32_t>(total_below_aux.size()), 1, 0, 0), total_below_aux}),
         "unexpected response"},
        {"data not an archive", concat({fragment(0, 1, static_cast<std::uint32_t>(bad_archive.size()), 1, 0, 0), bad_archive}),
         "NSKeyedArchive error"},
    };
    for (const auto& c : cases) {
        auto r = read_from(c.wire);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error().to_string();
    }
    // The table sees only the outer text, so this pins the underlying io error for a stream that
    // ends inside a header.
    auto eof = read_from(Bytes(5, 0));
    ASSERT_TRUE(eof.error().io_error());
    EXPECT_EQ(eof.error().io_error()->message, "early eof");
}

TEST(DvtRead, RandomPayloadsNeverCrash) {
    // A fixed seed repeats the same inputs on every run, so a crash can be reproduced.
    std::mt19937 rng(1234);
    Bytes seed_aux = encode_aux({AuxValue::string("abc"), AuxValue::array(archive(PlistArray{1, "x"})),
                                 AuxValue::i64_value(3)});
    // Starting from a valid message with aux and no data lets small changes get past the first
    // length checks.
    Bytes seed = concat({payload_header(static_cast<std::uint32_t>(seed_aux.size()),
                                        static_cast<std::uint32_t>(seed_aux.size())),
                         seed_aux});
    for (int round = 0; round < 3000; ++round) {
        Bytes b = seed;
        int flips = 1 + static_cast<int>(rng() % 6);
        // The same position can be hit twice, so up to 6 bytes change.
        for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        // About one round in four is also cut to a shorter length, which may be zero.
        if (rng() % 4 == 0) b.resize(rng() % b.size());
        (void)decode_dvt_payload(MessageHeader{}, b);
        // The aux block is also decoded on its own, since damaged outer lengths often stop the
        // full decode before reaching it. The size check keeps the 16-byte skip within the buffer.
        if (b.size() > 16) (void)decode_aux(ByteSpan(b).subspan(16));
    }
}
