// The control channel's envelopes and readers, on an in-memory stream.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <string>

#include "handlet/rpairing/client.hpp"
#include "handlet/rpairing/json_value.hpp"
#include "handlet/rpairing/socket.hpp"
#include "handlet/xpc/rppairing.hpp"
#include "veltrani/bytes.hpp"
#include "veltrani/testing/log_capture.hpp"
#include "veltrani/testing/memory_stream.hpp"
#include "veltrani/testing/run.hpp"
#include "veltrani/utf8.hpp"

namespace handlet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a frame as it travels on the wire: the magic, the body's length as two big-endian bytes,
// then the body. For {"a":1}, 7 bytes long, the length is 00 07. The cast keeps only 16 bits, so a
// body must stay below 65536 bytes.
Bytes frame_of(std::string_view body) {
    Bytes out(kRpPairingMagic.begin(), kRpPairingMagic.end());
    veltrani::ByteWriter w(out);
    w.write_be16(static_cast<std::uint16_t>(body.size()));
    w.write_bytes(body);
    return out;
}

// A dictionary with a single entry. Nested calls build the envelope levels from the inside out.
PlistDictionary one(std::string key, PlistValue value) {
    PlistDictionary d;
    d.insert(std::move(key), std::move(value));
    return d;
}

TEST(PairingSocket, PlainEnvelopeIsCompactSortedAndFramedInOneWrite) {
    auto pair = testing::make_memory_stream_pair();
    // The socket takes over the client end, while this end stays with pair and shows what was
    // sent.
    auto* peer = pair.peer.get();
    JsonPairingSocket socket(std::move(pair.client));
    const PlistDictionary event =
        one("event", PlistValue(one("_0", PlistValue(one("pairVerifyFailed", PlistValue(PlistDictionary{}))))));
    // Checks inside the coroutine use EXPECT, because a fatal ASSERT contains a plain return,
    // which a coroutine does not allow.
    veltrani::testing::run([&]() -> asio::awaitable<void> {
        auto sent = co_await socket.send_plain(event, 2);
        EXPECT_TRUE(sent.ok());
        Bytes sealed(4);
        // Bytes 00 01 02 03. In base64 the first three give AAEC and the last one Aw==, the text
        // expected in the second frame.
        for (std::uint8_t i = 0; i < 4; ++i) sealed[i] = i;
        auto second = co_await socket.send_encrypted(std::move(sealed), 7);
        EXPECT_TRUE(second.ok());
    }());
    // Taken after both sends, so the two frames must lie directly behind each other with nothing
    // between them.
    const Bytes wire = peer->take_available();
    const std::string first =
        R"({"message":{"plain":{"_0":{"event":{"_0":{"pairVerifyFailed":{}}}}}},"originatedBy":"host","sequenceNumber":2})";
    const std::string second = R"({"message":{"streamEncrypted":{"_0":"AAECAw=="}},"originatedBy":"host","sequenceNumber":7})";
    Bytes expected = frame_of(first);
    const Bytes tail = frame_of(second);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(std::string(wire.begin(), wire.end()), std::string(expected.begin(), expected.end()));
}

TEST(PairingSocket, ReceivedBodiesGiveThePlainEventOrTheWholeEnvelope) {
    struct Case {
        std::string body;
        std::string expect;  // compact JSON of the result, or "Json" for that error
    };
    // A plain message that has a _0 is reduced to that value; any other well-formed body is
    // returned unchanged. Keys come out sorted, so b, a in the input reads a, b. A line end after
    // the body is accepted, any other trailing text is not, and a null result is an error.
    const std::vector<Case> cases = {
        {R"({"message":{"plain":{"_0":{"a":1}}},"originatedBy":"device","sequenceNumber":4})", R"({"a":1})"},
        {R"({"message":{"plain":{"_0":"text"}}})", R"("text")"},
        // Encrypted replies, and a plain message without _0, come back whole.
        {R"({"message":{"streamEncrypted":{"_0":"AAEC"}},"originatedBy":"device","sequenceNumber":4})",
         R"({"message":{"streamEncrypted":{"_0":"AAEC"}},"originatedBy":"device","sequenceNumber":4})"},
        {R"({"message":{"plain":{}}})", R"({"message":{"plain":{}}})"},
        {R"([1,2.5])", R"([1,2.5])"},
        {"{\"message\":{\"plain\":{\"_0\":{\"b\":1,\"a\":2}}}}\r\n", R"({"a":2,"b":1})"},
        {R"({"message":{"plain":"text"}})", R"({"message":{"plain":"text"}})"},
        {"{\"a\":1}x", "Json"},
        {"", "Json"},
        {"{\"message\":", "Json"},
        {R"({"message":{"plain":{"_0":null}}})", "Json"},
        {"null", "Json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = rppairing_payload(veltrani::utf8::bytes_of(c.body));
        // The bare word cannot be mistaken for a result, since a string result would carry its
        // JSON quotes, as in the "text" case.
        if (c.expect == "Json") {
            ASSERT_FALSE(got.ok());
            EXPECT_TRUE(got.error().is(DeviceErrorKind::Json));
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().debug_string();
        // The payload is a plist value, so it is turned back into JSON to compare it with the
        // table.
        auto as_json = plist_to_json(*got);
        ASSERT_TRUE(as_json.ok());
        EXPECT_EQ(veltrani::json::to_json(*as_json, veltrani::json::Layout::Compact), c.expect);
    }
}

TEST(PairingSocket, StreamEndingInsideAFrameFailsWithSocket) {
    // Each cut has to stay below the full length of the frame, which is the magic, 2 length bytes
    // and 7 body bytes; otherwise the frame would be complete and receive() would succeed.
    for (std::size_t cut : {5u, 10u, 12u}) {
        SCOPED_TRACE(cut);
        auto pair = testing::make_memory_stream_pair();
        const Bytes frame = frame_of(R"({"a":1})");
        pair.peer->push(std::span(frame).first(cut));
        // The end of the stream is what receive() must report. With the output left open, the
        // missing bytes could still arrive and the read would have no reason to fail.
        pair.peer->close_output();
        JsonPairingSocket socket(std::move(pair.client));
        veltrani::testing::run([&]() -> asio::awaitable<void> {
            auto got = co_await socket.receive();
            EXPECT_FALSE(got.ok());
            if (!got.ok()) {
                EXPECT_TRUE(got.error().is(DeviceErrorKind::Socket)) << got.error().debug_string();
            }
        }());
    }
}

TEST(PairingSocket, PairingDataRepliesAndRejections) {
    struct Case {
        std::string event;  // the plain event the device sends
        std::string outcome;
    };
    // The reader looks for event._0 first, then for data, then for a rejection. A rejection whose
    // description is missing or is not a string still counts as one, with an empty text.
    const std::vector<Case> cases = {
        {R"({"event":{"_0":{"pairingData":{"_0":{"data":"AAE=","kind":"x"}}}}})", "data AAE="},
        // Data wins over a rejection in the same reply.
        {R"({"event":{"_0":{"pairingData":{"_0":{"data":7}},"pairingRejectedWithError":{}}}})", "data 7"},
        {R"({"event":{"_0":{"pairingRejectedWithError":{"wrappedError":{"userInfo":{"NSLocalizedDescription":"no"}}}}}})",
         "Pairing rejected: no"},
        {R"({"event":{"_0":{"pairingRejectedWithError":{"wrappedError":{}}}}})", "Pairing rejected: "},
        {R"({"event":{"_0":{"pairingRejectedWithError":{"wrappedError":{"userInfo":{"NSLocalizedDescription":5}}}}}})",
         "Pairing rejected: "},
        {R"({"event":"text"})", "unexpected response from device: missing event._0 in pairing data response"},
        {R"({"other":{}})", "unexpected response from device: missing event._0 in pairing data response"},
        {R"({"event":{"_0":{"pairingData":{"_0":{}}}}})",
         "unexpected response from device: pairing data response contained neither data nor rejection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        auto pair = testing::make_memory_stream_pair();
        // The case's event becomes the _0 of a plain message, the level that the socket strips
        // again on receipt.
        pair.peer->push(frame_of(R"({"message":{"plain":{"_0":)" + c.event + R"(}},"originatedBy":"device","sequenceNumber":0})"));
        RemotePairingClient client(std::make_unique<JsonPairingSocket>(std::move(pair.client)), "veltrani-gps");
        veltrani::testing::run([&]() -> asio::awaitable<void> {
            auto got = co_await client.receive_pairing_data();
            std::string outcome;
            if (got.ok()) {
                auto j = plist_to_json(*got);
                // Flattens success and failure into one text for the table. Strings are shown
                // without quotes and other values as compact JSON, so "data AAE=" and "data 7"
                // both show that the value is handed on as received, without decoding or a type
                // check.
                outcome = "data " + (j.ok() ? (j->as_string() ? *j->as_string()
                                                             : veltrani::json::to_json(*j, veltrani::json::Layout::Compact))
                                            : std::string("?"));
            } else {
                outcome = got.error().to_string();
            }
            EXPECT_EQ(outcome, c.outcome);
        }());
    }
}

TEST(PairingSocket, BytesInValuesPerProvider) {
    // One capture spans both halves of the test: the JSON conversions must leave it empty, so the
    // single event counted at the end comes from the XPC conversion.
    veltrani::testing::LogCapture logs;
    EXPECT_EQ(json_value_to_bytes(PlistValue("AAE=")), (Bytes{0, 1}));
    EXPECT_FALSE(json_value_to_bytes(PlistValue("AAE")));    // padding missing
    // E stands for 000100 and F for 000101. The last two bits lie beyond the second byte and must
    // be zero, so only AAE= is accepted for 00 01.
    EXPECT_FALSE(json_value_to_bytes(PlistValue("AAF=")));   // not canonical
    EXPECT_FALSE(json_value_to_bytes(PlistValue(PlistInteger::from_unsigned(3))));
    EXPECT_FALSE(json_value_to_bytes(PlistValue::data(Bytes{1})));
    EXPECT_TRUE(logs.sink().events().empty());

    // Data is accepted silently; the string on the next line is what causes the warning.
    EXPECT_EQ(xpc_value_to_bytes(PlistValue::data(Bytes{9, 8})), (Bytes{9, 8}));
    EXPECT_FALSE(xpc_value_to_bytes(PlistValue("AAE=")));
    const auto events = logs.sink().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, veltrani::log::Level::Warn);
    EXPECT_EQ(events[0].target, "handlet::remote_pairing::socket");
    EXPECT_EQ(events[0].message, "Non-data passed to rppairingsocket::deserialize_bytes for RemoteXPC provider");
}

TEST(PairingSocket, XpcEnvelopes) {
    auto plain = build_plain_envelope_xpc(one("event", PlistValue(one("_0", PlistValue(PlistDictionary{})))), 5);
    ASSERT_TRUE(plain.ok());
    const auto* top = plain->as_dictionary();
    ASSERT_TRUE(top);
    // Exactly the type name and the value; an additional top-level key would fail here.
    ASSERT_EQ(top->size(), 2u);
    EXPECT_EQ(*top->get("mangledTypeName")->as_string(), "RemotePairing.ControlChannelMessageEnvelope");
    const auto* value = top->get("value")->as_dictionary();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value->get("originatedBy")->as_string(), "host");
    // XPC keeps integer types apart, so the kind is checked as well as the number.
    EXPECT_EQ(value->get("sequenceNumber")->kind(), XpcKind::UInt64);
    EXPECT_EQ(value->get("sequenceNumber")->as_uint64(), 5u);
    // Received: the plain event out of value.message.plain._0.
    auto event = xpc_envelope_payload(*plain);
    ASSERT_TRUE(event.ok());
    EXPECT_TRUE(get_plist_dictionary_key(*event, "event"));

    // An encrypted message has no plain event to extract, so the payload is everything under
    // value. That is why the walk below starts at message.
    const XPCObject sealed = build_encrypted_envelope_xpc(Bytes{1, 2, 3}, 9);
    auto whole = xpc_envelope_payload(sealed);
    ASSERT_TRUE(whole.ok());
    const PlistValue* carried = get_plist_dictionary_key(*whole, "message");
    // Each step runs only if the one before found its key; a gap anywhere leaves carried null for
    // the ASSERT to report.
    if (carried) carried = get_plist_dictionary_key(*carried, "streamEncrypted");
    if (carried) carried = get_plist_dictionary_key(*carried, "_0");
    ASSERT_TRUE(carried);
    // The sealed bytes travel as XPC data and not as base64 text, which is what the JSON envelope
    // uses.
    EXPECT_EQ(xpc_value_to_bytes(*carried), (Bytes{1, 2, 3}));

    XpcDictionary no_value;
    no_value.insert("mangledTypeName", XPCObject::string("x"));
    auto missing = xpc_envelope_payload(XPCObject(std::move(no_value)));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "unexpected response from device: missing value field in RemoteXPC message");
}

}  // namespace
}  // namespace handlet
