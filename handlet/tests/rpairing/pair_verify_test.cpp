// Pair-verify over a real RPPairing socket on loopback, against a phone side
// written in python with python3-cryptography (fake_pairing_phone.py).
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "handlet/plist/codec.hpp"
#include "handlet/rpairing/client.hpp"
#include "handlet/rpairing/socket.hpp"
#include "handlet/stream/tcp_stream.hpp"
#include "oracle.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/testing/log_capture.hpp"
#include "veltrani/testing/memory_stream.hpp"
#include "veltrani/testing/run.hpp"

namespace handlet {
namespace {

namespace json = veltrani::json;
using Bytes = std::vector<std::uint8_t>;
using testing::to_hex;
using rpairing_test::at;
using rpairing_test::text_at;

struct Outcome {
    DeviceResult<void> connected = DeviceResult<void>{};
    std::uint64_t sequence_after = 0;
    std::string session_key;
    std::string client_key;
    std::string server_key;
    std::optional<DeviceResult<PlistValue>> exchanged;
    json::Value report;
};

// One conversation: the test listens, the phone connects, the client runs
// connect() and optionally one encrypted exchange, then closes the channel so
// that the phone reports what it received.
Outcome talk_to_phone(const std::string& mode, const RpPairingFile& identity, bool exchange = false) {
    Outcome out;
    rpairing_test::FakePairingPhone phone;
    veltrani::testing::run(
        [&]() -> asio::awaitable<void> {
            auto accepted = rpairing_test::accept_fake_phone(
                &phone, mode, rpairing_test::trusted_host(identity.identifier, identity.public_key));
            auto sock = co_await std::move(accepted);
            if (!sock) co_return;
            {
                RemotePairingClient client(
                    std::make_unique<JsonPairingSocket>(std::make_unique<TcpStream>(std::move(*sock))), "veltrani-gps");
                out.connected = co_await client.connect(identity);
                if (exchange && out.connected.ok()) {
                    PlistDictionary request;
                    request.insert("request", PlistValue(PlistDictionary{}));
                    out.exchanged = co_await client.encrypted_exchange(std::move(request));
                }
                out.sequence_after = client.send_sequence_number();
                out.session_key = to_hex(client.session_key().span());
                out.client_key = to_hex(client.client_key().span());
                out.server_key = to_hex(client.server_key().span());
            }
        }(),
        std::chrono::seconds(30));
    out.report = phone.report();
    return out;
}

std::string dump(const json::Value& v) { return json::to_json(v, json::Layout::Compact); }

// Sequence numbers the phone saw, and which of them were pairVerifyFailed.
std::vector<std::string> received_summary(const json::Value& report) {
    std::vector<std::string> out;
    const json::Value* received = at(report, {"received"});
    if (!received || !received->as_array()) return out;
    for (const auto& entry : *received->as_array()) {
        std::string tag = dump(*at(entry, {"seq"}));
        if (at(entry, {"encrypted"})) tag += " encrypted";
        else if (at(entry, {"event", "event", "_0", "pairVerifyFailed"})) tag += " pairVerifyFailed";
        else if (at(entry, {"event", "request", "_0", "handshake"})) tag += " handshake";
        else if (const auto* d = at(entry, {"event", "event", "_0", "pairingData", "_0", "startNewSession"}))
            tag += " verify(" + dump(*d) + ")";
        out.push_back(tag);
    }
    return out;
}

TEST(PairVerify, AcceptedByThePhoneYieldsItsSecretAndWorkingChannelKeys) {
    const RpPairingFile identity = RpPairingFile::generate();
    ASSERT_EQ(identity.identifier.size(), 36u);
    Outcome o = talk_to_phone("accept", identity, /*exchange=*/true);
    ASSERT_TRUE(o.connected.ok()) << o.connected.error().debug_string();
    const json::Value& r = o.report;

    EXPECT_EQ(received_summary(r),
              (std::vector<std::string>{"0 handshake", "1 verify(true)", "2 verify(false)", "3 encrypted"}));
    EXPECT_EQ(o.sequence_after, 4u);
    EXPECT_EQ(dump(*at(r, {"compact"})), "true");
    EXPECT_EQ(dump(*at(at(r, {"received"})->as_array()->at(0), {"event"})),
              R"({"request":{"_0":{"handshake":{"_0":{"hostOptions":{"attemptPairVerify":true},"wireProtocolVersion":19}}}}})");
    for (const auto& entry : *at(r, {"received"})->as_array()) EXPECT_EQ(text_at(entry, {"origin"}), "host");
    const auto& m3 = at(r, {"received"})->as_array()->at(2);
    EXPECT_EQ(text_at(m3, {"event", "event", "_0", "pairingData", "_0", "kind"}), "verifyManualPairing");

    // Message 1: State 1, then the 32-byte ephemeral key.
    const std::string m1 = text_at(r, {"m1_hex"});
    ASSERT_EQ(m1.size(), 74u);
    EXPECT_EQ(m1.substr(0, 10), "0601010320");
    // Message 3: the sealed identifier and signature, 36 + 64 + 4 + 16 bytes.
    EXPECT_EQ(dump(*at(r, {"sealed_size"})), "120");
    EXPECT_EQ(dump(*at(r, {"inner_item_sizes"})), "[36,64]");
    EXPECT_EQ(text_at(r, {"identifier"}), identity.identifier);
    EXPECT_EQ(dump(*at(r, {"signature_ok"})), "true");

    // The session key is the shared secret itself; the channel keys come from it.
    EXPECT_EQ(o.session_key, text_at(r, {"session_key"}));
    const auto keys = derive_channel_keys(testing::from_hex(o.session_key));
    EXPECT_EQ(o.client_key, to_hex(keys.client_key.span()));
    EXPECT_EQ(o.server_key, to_hex(keys.server_key.span()));
    // ... and the phone opened the request with them and its reply opened here.
    EXPECT_EQ(dump(*at(r, {"encrypted_request"})), R"({"request":{}})");
    ASSERT_TRUE(o.exchanged && o.exchanged->ok());
    EXPECT_EQ(o.exchanged->value(), [] {
        PlistDictionary d;
        d.insert("port", PlistValue(PlistInteger::from_unsigned(49152)));
        return PlistValue(std::move(d));
    }());
}

struct RefusalCase {
    std::string mode;
    std::vector<std::string> received;  // what the phone saw, in order
    std::uint64_t sequence_after;
    std::function<void(const DeviceError&)> check;
    std::string log = {};  // a message logged on this path, or empty
};

constexpr std::string_view kRefusedAtFour =
    "Verification failed, device reported an error. This is expected for a new pairing.";

void expect_pairing_error(const DeviceError& e, RemotePairingError::Kind kind, std::string text = {}) {
    ASSERT_TRUE(e.remote_pairing_error()) << e.debug_string();
    EXPECT_EQ(e.remote_pairing_error()->kind, kind);
    EXPECT_EQ(e.remote_pairing_error()->text, text);
}

TEST(PairVerify, RefusalsAndFailuresAreReturnedAndCountedOnTheChannel) {
    const std::vector<RefusalCase> cases = {
        {"refuse2", {"0 handshake", "1 verify(true)", "2 pairVerifyFailed"}, 3,
         [](const DeviceError& e) { expect_pairing_error(e, RemotePairingError::Kind::PairVerifyFailed); }},
        {"refuse4", {"0 handshake", "1 verify(true)", "2 verify(false)", "3 pairVerifyFailed"}, 4,
         [](const DeviceError& e) { expect_pairing_error(e, RemotePairingError::Kind::PairVerifyFailed); },
         std::string(kRefusedAtFour)},
        // The first key decides, even when a good one follows.
        {"shortkey", {"0 handshake", "1 verify(true)"}, 2,
         [](const DeviceError& e) {
             EXPECT_TRUE(e.is(DeviceErrorKind::NotEnoughBytes)) << e.debug_string();
             EXPECT_EQ(e.sizes()->first, 31u);
         },
         "Device public key isn't the expected size"},
        {"nokey", {"0 handshake", "1 verify(true)"}, 2,
         [](const DeviceError& e) {
             EXPECT_EQ(e.to_string(), "unexpected response from device: missing public key in pair-verify TLV data");
         },
         "No public key in TLV data"},
        {"notbase64", {"0 handshake", "1 verify(true)"}, 2,
         [](const DeviceError& e) {
             EXPECT_EQ(e.to_string(), "unexpected response from device: failed to deserialize pair-verify response bytes");
         }},
        {"rejected", {"0 handshake", "1 verify(true)"}, 2,
         [](const DeviceError& e) {
             expect_pairing_error(e, RemotePairingError::Kind::PairingRejected, "not trusted");
         }},
        {"nohandshake", {"0 handshake"}, 1,
         [](const DeviceError& e) {
             EXPECT_EQ(e.to_string(), "unexpected response from device: missing handshake response in attemptPairVerify");
         }},
        // A small-order key would fix the shared secret; nothing more is sent.
        {"smallorder", {"0 handshake", "1 verify(true)"}, 2,
         [](const DeviceError& e) { expect_pairing_error(e, RemotePairingError::Kind::PairVerifyFailed); }},
    };
    const RpPairingFile identity = RpPairingFile::generate();
    const auto zero_keys = derive_channel_keys(Bytes(32, 0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        veltrani::testing::LogCapture logs;
        Outcome o = talk_to_phone(c.mode, identity);
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.sink().contains(c.log));
        }
        // Refused at message 2: no verification log.
        EXPECT_EQ(logs.sink().contains(kRefusedAtFour), c.mode == "refuse4");
        ASSERT_FALSE(o.connected.ok());
        c.check(o.connected.error());
        EXPECT_EQ(received_summary(o.report), c.received);
        EXPECT_EQ(o.sequence_after, c.sequence_after);
        // The channel keys move only when the phone accepted.
        EXPECT_EQ(o.client_key, to_hex(zero_keys.client_key.span()));
        EXPECT_EQ(o.server_key, to_hex(zero_keys.server_key.span()));
        // Once message 3 went out the session key already holds the secret.
        if (c.mode == "refuse4") {
            EXPECT_EQ(o.session_key, text_at(o.report, {"secret"}));
            EXPECT_EQ(dump(*at(o.report, {"signature_ok"})), "true");
        }
    }
}

// Identifiers around the 255-byte item limit: the sealed part grows by 84
// bytes over the identifier and goes out as consecutive items of one type
// once it passes 255 bytes, which the phone joins.
TEST(PairVerify, LongIdentifiersAndSealedPartsSplitAtTheItemLimit) {
    struct Case {
        std::size_t identifier_length;
        std::string inner_sizes;  // Identifier and Signature items on the wire
        std::string m3_sizes;     // State, EncryptedData items on the wire
    };
    const std::vector<Case> cases = {
        {170, "[170,64]", "[1,254]"},
        {171, "[171,64]", "[1,255]"},
        {172, "[172,64]", "[1,255,1]"},
        {255, "[255,64]", "[1,255,84]"},
        {256, "[255,1,64]", "[1,255,87]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier_length);
        RpPairingFile identity = RpPairingFile::generate();
        identity.identifier = std::string(c.identifier_length, 'a');
        Outcome o = talk_to_phone("accept", identity);
        ASSERT_TRUE(o.connected.ok()) << o.connected.error().debug_string();
        EXPECT_EQ(text_at(o.report, {"identifier"}), identity.identifier);
        EXPECT_EQ(dump(*at(o.report, {"signature_ok"})), "true");
        EXPECT_EQ(dump(*at(o.report, {"inner_item_sizes"})), c.inner_sizes);
        EXPECT_EQ(dump(*at(o.report, {"m3_item_sizes"})), c.m3_sizes);
        EXPECT_EQ(o.sequence_after, 3u);
    }
}

TEST(PairVerify, MessageTwoWithASplitItemAheadOfTheKeyIsRead) {
    const RpPairingFile identity = RpPairingFile::generate();
    Outcome o = talk_to_phone("bigm2", identity);
    ASSERT_TRUE(o.connected.ok()) << o.connected.error().debug_string();
    EXPECT_EQ(o.session_key, text_at(o.report, {"session_key"}));
}

// The phone's identity as fake_pairing_phone.py holds it.
RpPairingFile knowing_the_phone() {
    RpPairingFile identity = RpPairingFile::generate();
    identity.device_identifier = "00008110-TESTPHONE";
    Bytes seed;
    for (std::uint8_t b = 0x40; b < 0x60; ++b) seed.push_back(b);
    identity.device_public_key = ed25519_public_key(SecretBytes(std::move(seed)));
    return identity;
}

// With the phone's key in the record, message 2 must prove it: nothing of
// ours goes out to a peer that cannot, and that is our verdict on the peer,
// not the phone refusing us.
TEST(PairVerify, ARecordThatKnowsThePhoneRefusesAnImpostorBeforeMessage3) {
    const RpPairingFile identity = knowing_the_phone();
    {
        veltrani::testing::LogCapture logs;
        Outcome o = talk_to_phone("accept", identity);
        ASSERT_TRUE(o.connected.ok()) << o.connected.error().debug_string();
        EXPECT_FALSE(logs.sink().contains("holds no device identity"));
    }
    struct Case {
        const char* mode;
        const char* why;
    } cases[] = {
        {"impostor-badsig", "bad device signature in pair-verify message 2"},
        {"impostor-unknownid", "unknown device identifier in pair-verify message 2"},
        {"impostor-empty", "pair-verify message 2 did not authenticate"},
        {"nokey", "missing public key in pair-verify TLV data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        veltrani::testing::LogCapture logs;
        Outcome o = talk_to_phone(c.mode, identity);
        ASSERT_FALSE(o.connected.ok());
        EXPECT_EQ(received_summary(o.report), (std::vector<std::string>{"0 handshake", "1 verify(true)"}));
        EXPECT_EQ(o.sequence_after, 2u);
        if (std::string_view(c.mode) == "nokey") continue;
        expect_pairing_error(o.connected.error(), RemotePairingError::Kind::DeviceNotAuthenticated, c.why);
        EXPECT_EQ(o.connected.error().to_string(), std::string("Device not authenticated: ") + c.why);
        EXPECT_TRUE(logs.sink().contains(std::string("the device did not prove its pairing identity: ") + c.why));
        // Nothing keyed left this run: the session and channel keys are unset.
        EXPECT_EQ(o.session_key, to_hex(Bytes(32, 0)));
        for (const auto& e : logs.sink().events()) EXPECT_EQ(e.message.find(text_at(o.report, {"secret"})), std::string::npos);
    }
}

// The phone's record with its identity keys damaged, as a file would hold it.
RpPairingFile damaged_record(const std::function<void(PlistDictionary&)>& damage) {
    const auto bytes = knowing_the_phone().to_plist_bytes();
    auto value = parse_plist_value(bytes);
    EXPECT_TRUE(value.ok());
    PlistDictionary dict = *value->as_dict();
    damage(dict);
    auto read = RpPairingFile::from_plist_bytes(encode_plist_xml(PlistValue(std::move(dict))));
    EXPECT_TRUE(read.ok());
    return std::move(*read);
}

// Damage to the phone's identity in the record must not turn the phone's
// check off: an impostor with the phone's identifier under another key gets
// nothing keyed, not even message 1.
TEST(PairVerify, ADamagedDeviceIdentityIsRefusedBeforeAnythingKeyedGoesOut) {
    const Ed25519PublicKey phone_key = *knowing_the_phone().device_public_key;
    const Bytes key(phone_key.begin(), phone_key.end());
    struct Case {
        const char* name;
        std::function<void(PlistDictionary&)> damage;
    };
    const std::vector<Case> cases = {
        {"device_public_key removed", [](PlistDictionary& d) { d.remove("device_public_key"); }},
        {"device_public_key of 31 bytes",
         [&](PlistDictionary& d) { d.insert("device_public_key", PlistValue::data(Bytes(key.begin(), key.end() - 1))); }},
        {"device_public_key of 33 bytes",
         [&](PlistDictionary& d) {
             Bytes longer = key;
             longer.push_back(0);
             d.insert("device_public_key", PlistValue::data(longer));
         }},
        {"device_public_key a string", [&](PlistDictionary& d) { d.insert("device_public_key", PlistValue(to_hex(key))); }},
        {"device_identifier removed", [](PlistDictionary& d) { d.remove("device_identifier"); }},
        {"device_identifier an integer",
         [](PlistDictionary& d) { d.insert("device_identifier", PlistValue(PlistInteger::from_unsigned(8110))); }},
        {"device_identifier empty", [](PlistDictionary& d) { d.insert("device_identifier", PlistValue(std::string())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RpPairingFile identity = damaged_record(c.damage);
        ASSERT_EQ(identity.device_identity(), RpPairingFile::DeviceIdentity::Unreadable);
        veltrani::testing::LogCapture logs;
        Outcome o = talk_to_phone("impostor-badsig", identity);
        ASSERT_FALSE(o.connected.ok());
        expect_pairing_error(o.connected.error(), RemotePairingError::Kind::DeviceNotAuthenticated,
                             "the pairing record's identity of the device is damaged; pair the device again over USB");
        EXPECT_EQ(received_summary(o.report), (std::vector<std::string>{"0 handshake"}));
        EXPECT_EQ(o.report.find("m3_received"), nullptr);
        EXPECT_EQ(o.session_key, to_hex(Bytes(32, 0)));
        EXPECT_FALSE(logs.sink().contains("holds no device identity"));
    }
}

// A record made before the phone's key was kept goes on working, with one
// warning per process however often it is used.
TEST(PairVerify, ARecordWithoutThePhonesKeyStillVerifiesWithOneWarning) {
    const RpPairingFile identity = RpPairingFile::generate();
    veltrani::testing::LogCapture logs;
    for (const char* mode : {"impostor-badsig", "accept"}) {
        Outcome o = talk_to_phone(mode, identity);
        EXPECT_TRUE(o.connected.ok()) << mode;
    }
    std::size_t warnings = 0;
    for (const auto& e : logs.sink().events()) warnings += e.message.find("holds no device identity") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace handlet
