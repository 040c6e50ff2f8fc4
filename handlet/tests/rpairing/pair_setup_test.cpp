// Pair-setup over a real RPPairing socket on loopback: the python phone
// (fake_pairing_phone.py) refuses pair-verify, then serves pair-setup with
// python3-srp as its SRP server and python3-cryptography for the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "handlet/rpairing/client.hpp"
#include "handlet/rpairing/settings.hpp"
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
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;
using rpairing_test::at;
using rpairing_test::text_at;

constexpr std::string_view kPhoneAltIrk = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// The phone's long-term key as fake_pairing_phone.py holds it.
Ed25519PublicKey phone_public_key() {
    std::vector<std::uint8_t> seed;
    for (std::uint8_t b = 0x40; b < 0x60; ++b) seed.push_back(b);
    return ed25519_public_key(SecretBytes(std::move(seed)));
}

struct SetupOutcome {
    DeviceResult<void> connected = DeviceResult<void>{};
    std::uint64_t sequence_after = 0;
    int pin_asks = 0;
    std::string session_key;
    std::string client_key;
    std::string server_key;
    std::optional<PeerDeviceInfo> peer_info;
    std::vector<RemotePairingClient::PairingNotice> notices;
    json::Value report;
};

// One conversation: the test listens, the phone connects, the client runs
// connect_with_pair_setup (or the plain connect of the Wi-Fi paths) on
// `identity`, then closes the channel so that the phone reports. The phone
// trusts `phone_trusts` (the phone's command-line form), by default the
// identity as it is.
SetupOutcome talk_to_phone(const std::string& mode, RpPairingFile* identity, bool with_setup = true,
                            std::string pin = "482915", std::optional<std::string> phone_trusts = std::nullopt) {
    SetupOutcome out;
    rpairing_test::FakePairingPhone phone;
    veltrani::testing::run(
        [&]() -> asio::awaitable<void> {
            auto accepted = rpairing_test::accept_fake_phone(
                &phone, mode,
                phone_trusts.value_or(rpairing_test::trusted_host(identity->identifier, identity->public_key)));
            auto sock = co_await std::move(accepted);
            if (!sock) co_return;
            {
                RemotePairingClient client(
                    std::make_unique<JsonPairingSocket>(std::make_unique<TcpStream>(std::move(*sock))), "veltrani-gps");
                client.set_pin_source([&out, pin] {
                    ++out.pin_asks;
                    return pin;
                });
                client.set_notice_sink([&out](RemotePairingClient::PairingNotice n) { out.notices.push_back(n); });
                if (with_setup) {
                    out.connected = co_await client.connect_with_pair_setup(identity);
                } else {
                    out.connected = co_await client.connect(*identity);
                }
                out.sequence_after = client.send_sequence_number();
                out.session_key = to_hex(client.session_key().span());
                out.client_key = to_hex(client.client_key().span());
                out.server_key = to_hex(client.server_key().span());
                out.peer_info = client.peer_info();
            }
        }(),
        std::chrono::seconds(60));
    out.report = phone.report();
    return out;
}

std::string dump(const json::Value* v) { return v ? json::to_json(*v, json::Layout::Compact) : "<none>"; }
// Each message as the phone saw it: its sequence number and what it was.
std::vector<std::string> setup_summary(const json::Value& report) {
    std::vector<std::string> out;
    const json::Value* received = at(report, {"received"});
    if (!received || !received->as_array()) return out;
    for (const auto& entry : *received->as_array()) {
        std::string tag = dump(at(entry, {"seq"}));
        const json::Value* req = at(entry, {"event", "event", "_0", "pairingData", "_0"});
        if (at(entry, {"event", "event", "_0", "pairVerifyFailed"})) tag += " pairVerifyFailed";
        else if (at(entry, {"event", "request", "_0", "handshake"})) tag += " handshake";
        else if (req) tag += " " + text_at(*req, {"kind"}) + "(" + dump(at(*req, {"startNewSession"})) + ")";
        out.push_back(tag);
    }
    return out;
}

const std::vector<std::string> kFullRun = {
    "0 handshake",
    "1 verifyManualPairing(true)",
    "2 pairVerifyFailed",
    "3 setupManualPairing(true)",
    "4 setupManualPairing(false)",
    "5 setupManualPairing(false)",
};

TEST(PairSetup, RefusedVerifyThenConsentEndsWithTheSavedRecordAndLiveKeys) {
    for (const std::string mode : {"setup-consent", "setup-direct"}) {
        SCOPED_TRACE(mode);
        RpPairingFile identity = RpPairingFile::generate();
        const RpPairingFile before = identity;
        SetupOutcome o = talk_to_phone(mode, &identity);
        ASSERT_TRUE(o.connected.ok()) << o.connected.error().debug_string();
        const json::Value& r = o.report;

        EXPECT_EQ(setup_summary(r), kFullRun);
        EXPECT_EQ(o.sequence_after, 6u);
        EXPECT_EQ(o.pin_asks, 1);
        // Every request: data, kind, sendingHost, startNewSession in that order.
        for (const auto& req : *at(r, {"setup_requests"})->as_array()) {
            EXPECT_EQ(dump(at(req, {"keys"})), R"(["data","kind","sendingHost","startNewSession"])");
            EXPECT_EQ(text_at(req, {"sendingHost"}), "veltrani-gps");
        }
        EXPECT_EQ(text_at(r, {"setup_m1_hex"}), "000100060101");
        // A splits at 254 bytes, not 255, whatever its length.
        const auto a_len = at(r, {"host_a_len"})->as_i64().value_or(0);
        EXPECT_GE(a_len, 380);
        EXPECT_EQ(dump(at(r, {"m3_types"})), "[6,3,3,4]");
        EXPECT_EQ(dump(at(r, {"m3_item_sizes"})), "[1,254," + std::to_string(a_len - 254) + ",64]");
        EXPECT_EQ(dump(at(r, {"srp_ok"})), "true");

        // Message 5: the sealed identity in 254 bytes and the rest.
        EXPECT_EQ(dump(at(r, {"m5_types"})), "[5,5,6]");
        const json::Value* m5 = at(r, {"m5_item_sizes"});
        ASSERT_TRUE(m5 && m5->as_array());
        EXPECT_EQ(m5->as_array()->at(0).as_i64().value_or(0), 254);
        EXPECT_EQ(dump(at(r, {"m5_inner_types"})), "[1,3,10,17]");
        EXPECT_EQ(dump(at(r, {"setup_signature_ok"})), "true");
        EXPECT_EQ(text_at(r, {"setup_identifier"}), before.identifier);
        const std::string alt_irk = to_hex(*before.host_alt_irk);
        EXPECT_EQ(dump(at(r, {"host_info"})),
                  R"([["altIRK",")" + alt_irk + R"("],["btAddr","11:22:33:44:55:66"],["mac","112233445566"],)" +
                      R"(["remotepairing_serial_number","AAAAAAAAAAAA"],["accountID",")" + before.identifier +
                      R"("],["model","computer-model"],["name","veltrani-gps"]])");

        // The identity: same identifier, a fresh key pair (the one the phone
        // saw), and the phone's altIRK.
        EXPECT_EQ(identity.identifier, before.identifier);
        EXPECT_NE(identity.public_key, before.public_key);
        EXPECT_EQ(text_at(r, {"setup_host_public"}), to_hex(identity.public_key));
        EXPECT_EQ(identity.public_key, ed25519_public_key(identity.private_key));
        ASSERT_TRUE(identity.alt_irk);
        EXPECT_EQ(to_hex(*identity.alt_irk), kPhoneAltIrk);
        EXPECT_EQ(identity.host_alt_irk, before.host_alt_irk);
        // The phone's identity, signed in message 6, for pair-verify to hold it to.
        ASSERT_TRUE(identity.knows_device());
        EXPECT_EQ(*identity.device_identifier, "00008110-TESTPHONE");
        EXPECT_EQ(*identity.device_public_key, phone_public_key());

        // The client: K from SRP and the channel keys derived from it.
        EXPECT_EQ(o.session_key, text_at(r, {"srp_session_key"}));
        const auto keys = derive_channel_keys(testing::from_hex(o.session_key));
        EXPECT_EQ(o.client_key, to_hex(keys.client_key.span()));
        EXPECT_EQ(o.server_key, to_hex(keys.server_key.span()));
        ASSERT_TRUE(o.peer_info);
        EXPECT_EQ(o.peer_info->name, "Test Phone");
        EXPECT_EQ(to_hex(o.peer_info->alt_irk), kPhoneAltIrk);
    }
}

TEST(PairSetup, FailuresEndTheRunAndKeepWhatTheyMust) {
    using Notice = RemotePairingClient::PairingNotice;
    const std::string kIncomplete = "Device not authenticated: incomplete device identity in pair-setup message 6";
    const std::string kNotText =
        "Device not authenticated: device identifier in pair-setup message 6 is not text of at most 256 bytes";
    struct Case {
        std::string mode;
        std::string pin;
        std::string error;      // the error's display text
        bool keys_replaced;     // the identity lost its old key pair
        std::size_t received;   // messages the phone saw
    };
    const std::vector<Case> cases = {
        {"setup-declined", "482915", "Pairing rejected: user declined", false, 4},
        // A wrong password: the phone's check of M1 fails and it answers
        // with an error item instead of its proof.
        {"setup-direct", "000000", "unexpected response from device: missing server proof in SRP response", false, 5},
        {"setup-badproof", "482915", "SRP auth failed", false, 5},
        {"setup-m6error", "482915", "unexpected response from device: TLV error response in pair record save", true, 6},
        {"setup-m6tamper", "482915", "Chacha encryption error", true, 6},
        {"setup-m6badsig", "482915", "Device not authenticated: bad device signature in pair-setup message 6", true, 6},
        // Part of the phone's identity is no identity withheld: it is
        // refused as a bad signature is, and so is an identifier that is no
        // text a record can keep.
        {"setup-m6only-i", "482915", kIncomplete, true, 6},
        {"setup-m6only-k", "482915", kIncomplete, true, 6},
        {"setup-m6only-s", "482915", kIncomplete, true, 6},
        {"setup-m6only-ik", "482915", kIncomplete, true, 6},
        {"setup-m6only-is", "482915", kIncomplete, true, 6},
        {"setup-m6only-ks", "482915", kIncomplete, true, 6},
        {"setup-m6id-nottext", "482915", kNotText, true, 6},
        {"setup-m6id-long", "482915", kNotText, true, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " pin " + c.pin);
        RpPairingFile identity = RpPairingFile::generate();
        const RpPairingFile before = identity;
        SetupOutcome o = talk_to_phone(c.mode, &identity, true, c.pin);
        ASSERT_FALSE(o.connected.ok());
        EXPECT_EQ(o.connected.error().to_string(), c.error);
        EXPECT_EQ(setup_summary(o.report).size(), c.received);
        EXPECT_EQ(o.sequence_after, c.received);
        EXPECT_EQ(o.pin_asks, 1);
        EXPECT_FALSE(o.peer_info);
        EXPECT_FALSE(identity.alt_irk);
        EXPECT_FALSE(identity.knows_device());
        EXPECT_FALSE(identity.device_identity_withheld);
        EXPECT_EQ(std::count(o.notices.begin(), o.notices.end(), Notice::PhoneIdentityWithheld), 0);
        EXPECT_EQ(identity.identifier, before.identifier);
        EXPECT_EQ(identity.public_key != before.public_key, c.keys_replaced);
    }
}

// A phone whose message 6 carries no identity still pairs; the record then
// holds no key to verify it by.
TEST(PairSetup, AMessage6WithoutThePhonesIdentityPairsWithoutIt) {
    RpPairingFile identity = RpPairingFile::generate();
    identity.device_identifier = "stale";
    identity.device_public_key = phone_public_key();
    SetupOutcome o = talk_to_phone("setup-m6noid", &identity);
    ASSERT_TRUE(o.connected.ok()) << o.connected.error().debug_string();
    ASSERT_TRUE(identity.alt_irk);
    EXPECT_FALSE(identity.device_identifier);
    EXPECT_FALSE(identity.device_public_key);
}

// VELTRANI_HOST_ALTIRK replaces the record's own altIRK in message 5. Each
// test runs in a process of its own, so the setting is read after this.
TEST(PairSetup, TheEnvironmentsAltIrkReplacesTheRecords) {
    ::setenv("VELTRANI_HOST_ALTIRK", "00112233445566778899aabbccddeeff", 1);
    RpPairingFile identity = RpPairingFile::generate();
    SetupOutcome o = talk_to_phone("setup-direct", &identity);
    ASSERT_TRUE(o.connected.ok()) << o.connected.error().debug_string();
    const std::string info = dump(at(o.report, {"host_info"}));
    EXPECT_EQ(info.rfind(R"([["altIRK","00112233445566778899aabbccddeeff"],)", 0), 0u) << info;
    ::unsetenv("VELTRANI_HOST_ALTIRK");
}

// The Wi-Fi paths use connect(): a refused pair-verify is their failure and
// no pair-setup (with its consent prompt) follows.
TEST(PairSetup, PlainConnectNeverFallsBackToPairSetup) {
    RpPairingFile identity = RpPairingFile::generate();
    const RpPairingFile before = identity;
    SetupOutcome o = talk_to_phone("setup-consent", &identity, /*with_setup=*/false);
    ASSERT_FALSE(o.connected.ok());
    const auto* e = o.connected.error().remote_pairing_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, RemotePairingError::Kind::PairVerifyFailed);
    EXPECT_EQ(setup_summary(o.report),
              (std::vector<std::string>{"0 handshake", "1 verifyManualPairing(true)", "2 pairVerifyFailed"}));
    EXPECT_EQ(o.pin_asks, 0);
    EXPECT_EQ(identity.public_key, before.public_key);
}

// A handshake the phone does not answer ends the pairing; every other
// failure of pair-verify goes on to pair-setup, without pairVerifyFailed
// (the phone refused nothing with an ErrorResponse). These phones end the
// channel after pair-setup's first message.
TEST(PairSetup, AHandshakeFailureEndsThePairingAndOtherVerifyFailuresGoToPairSetup) {
    struct Case {
        std::string mode;
        std::vector<std::string> received;
    };
    const std::vector<Case> cases = {
        {"nohandshake", {"0 handshake"}},
        {"rejected", {"0 handshake", "1 verifyManualPairing(true)", "2 setupManualPairing(true)"}},
        {"nokey", {"0 handshake", "1 verifyManualPairing(true)", "2 setupManualPairing(true)"}},
        {"shortkey", {"0 handshake", "1 verifyManualPairing(true)", "2 setupManualPairing(true)"}},
        {"smallorder", {"0 handshake", "1 verifyManualPairing(true)", "2 setupManualPairing(true)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        RpPairingFile identity = RpPairingFile::generate();
        SetupOutcome o = talk_to_phone(c.mode, &identity);
        ASSERT_FALSE(o.connected.ok());
        EXPECT_EQ(o.pin_asks, 0);
        EXPECT_EQ(setup_summary(o.report), c.received);
        EXPECT_EQ(o.report.find("violation"), nullptr) << text_at(o.report, {"violation"});
    }
}

// The hosts the phone trusts when the conversation ended, as it reported
// them: [identifier, key hex] pairs.
std::string trusted_by_phone(const json::Value& report) { return dump(at(report, {"trusted_hosts"})); }
std::string hosts_of(std::initializer_list<std::pair<std::string, std::string>> hosts) {
    json::Value out = json::Value::array();
    for (const auto& [identifier, key] : hosts) {
        out.push_back(json::Value::Array{json::Value(identifier), json::Value(key)});
    }
    return json::to_json(out, json::Layout::Compact);
}

// The cable's pairing as a phone takes it, judged by what the phone
// received: a new phone (and a legacy record, and an erased phone) answers
// message 2, refuses message 3 in message 4, receives pairVerifyFailed and
// then pair-setup, whose message 6 teaches the phone's identity. A record
// that cannot hold the phone to its key signs message 3 under its own
// identifier with a key the phone has never seen, so the phone's refusal is
// certain, and pair-setup under that identifier replaces the phone's entry
// for this computer: the phone trusts one host for it, with the new key, and
// a copy of the record as it was no longer verifies.
TEST(PairSetup, TheCablePairsANewPhoneInTheProtocolsOrderAndLearnsItsIdentity) {
    using Notice = RemotePairingClient::PairingNotice;
    const std::vector<std::string> full = {
        "0 handshake",
        "1 verifyManualPairing(true)",
        "2 verifyManualPairing(false)",
        "3 pairVerifyFailed",
        "4 setupManualPairing(true)",
        "5 setupManualPairing(false)",
        "6 setupManualPairing(false)",
    };
    struct Case {
        std::string what;
        std::function<void(RpPairingFile*)> record;  // changes the generated record
        bool phone_knows_record;                     // the phone paired with it before
        std::vector<Notice> notices;
    };
    const Ed25519PublicKey other_phone = ed25519_public_key(SecretBytes(Bytes(32, 0x21)));
    const auto stale_phone_key = [&](RpPairingFile* r) {
        r->device_identifier = "00008110-TESTPHONE";
        r->device_public_key = other_phone;
    };
    const std::vector<Case> cases = {
        {"a new phone and a new record", [](RpPairingFile*) {}, false, {Notice::LearningPhoneIdentity}},
        {"a record kept without the phone's identity", [](RpPairingFile*) {}, true, {Notice::LearningPhoneIdentity}},
        {"a record whose phone identity is damaged",
         [](RpPairingFile* r) { r->device_identity_unreadable = true; }, true, {Notice::LearningPhoneIdentity}},
        {"an erased phone that signs with a new key", stale_phone_key, false, {Notice::PhoneIdentityChanged}},
        {"a phone that signs with a new key and still trusts the record", stale_phone_key, true,
         {Notice::PhoneIdentityChanged}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RpPairingFile identity = RpPairingFile::generate();
        c.record(&identity);
        const RpPairingFile before = identity;
        const std::string trusted_before =
            c.phone_knows_record ? rpairing_test::trusted_host(before.identifier, before.public_key) : "none";
        SetupOutcome o = talk_to_phone("phone-consent", &identity, true, "482915", trusted_before);
        ASSERT_TRUE(o.connected.ok()) << o.connected.error().debug_string();
        const json::Value& r = o.report;
        EXPECT_EQ(r.find("violation"), nullptr) << text_at(r, {"violation"});
        EXPECT_EQ(setup_summary(r), full);
        EXPECT_EQ(o.sequence_after, 7u);
        EXPECT_EQ(o.pin_asks, 1);
        EXPECT_EQ(o.notices, c.notices);
        // Message 3 and pair-setup named the record's identifier; message 3
        // was signed by a key the phone never saw.
        EXPECT_EQ(text_at(r, {"identifier"}), before.identifier);
        EXPECT_EQ(dump(at(r, {"signature_ok"})), "false");
        EXPECT_EQ(text_at(r, {"setup_identifier"}), before.identifier);
        EXPECT_EQ(identity.identifier, before.identifier);
        EXPECT_NE(identity.public_key, before.public_key);
        EXPECT_EQ(text_at(r, {"setup_host_public"}), to_hex(identity.public_key));
        EXPECT_EQ(identity.host_alt_irk, before.host_alt_irk);
        ASSERT_TRUE(identity.knows_device());
        EXPECT_EQ(*identity.device_identifier, "00008110-TESTPHONE");
        EXPECT_EQ(*identity.device_public_key, phone_public_key());
        EXPECT_FALSE(identity.device_identity_unreadable);
        EXPECT_FALSE(identity.device_identity_withheld);

        // One entry for this computer, under its identifier, with the new key.
        EXPECT_EQ(trusted_by_phone(r), hosts_of({{before.identifier, to_hex(identity.public_key)}}));
        const std::string trusted_after = rpairing_test::trusted_host(identity.identifier, identity.public_key);
        // A copy of the record as it was (its phone identity made good, so
        // that only the host key is on trial) is refused in message 4; the
        // new record verifies.
        RpPairingFile old_copy = before;
        old_copy.device_identity_unreadable = false;
        old_copy.device_identifier = "00008110-TESTPHONE";
        old_copy.device_public_key = phone_public_key();
        SetupOutcome stale = talk_to_phone("phone-consent", &old_copy, /*with_setup=*/false, "482915", trusted_after);
        ASSERT_FALSE(stale.connected.ok());
        ASSERT_TRUE(stale.connected.error().remote_pairing_error());
        EXPECT_EQ(stale.connected.error().remote_pairing_error()->kind, RemotePairingError::Kind::PairVerifyFailed);
        EXPECT_EQ(dump(at(stale.report, {"signature_ok"})), "false");
        SetupOutcome fresh = talk_to_phone("phone-consent", &identity, /*with_setup=*/false, "482915", trusted_after);
        EXPECT_TRUE(fresh.connected.ok()) << fresh.connected.error().debug_string();
        EXPECT_EQ(trusted_by_phone(fresh.report), trusted_by_phone(r));
    }
}

// A record that knows its phone, which still proves it, is verified with no
// prompt; one whose phone told no identity when it paired is verified as it
// is and is not sent to pair-setup again.
TEST(PairSetup, AKnownOrWithheldIdentityIsVerifiedWithoutAPrompt) {
    using Notice = RemotePairingClient::PairingNotice;
    RpPairingFile first = RpPairingFile::generate();
    SetupOutcome paired = talk_to_phone("setup-m6noid", &first);
    ASSERT_TRUE(paired.connected.ok()) << paired.connected.error().debug_string();
    EXPECT_TRUE(first.device_identity_withheld);
    EXPECT_FALSE(first.knows_device());
    EXPECT_EQ(paired.notices, (std::vector<Notice>{Notice::PhoneRefusedRecord, Notice::PhoneIdentityWithheld}));
    auto reread = RpPairingFile::from_plist_bytes(first.to_plist_bytes());
    ASSERT_TRUE(reread.ok());
    EXPECT_TRUE(reread->device_identity_withheld);

    RpPairingFile known = RpPairingFile::generate();
    known.device_identifier = "00008110-TESTPHONE";
    known.device_public_key = phone_public_key();
    for (RpPairingFile* identity : {&*reread, &known}) {
        const RpPairingFile before = *identity;
        SetupOutcome o = talk_to_phone("phone-consent", identity);
        ASSERT_TRUE(o.connected.ok()) << o.connected.error().debug_string();
        EXPECT_EQ(setup_summary(o.report), (std::vector<std::string>{"0 handshake", "1 verifyManualPairing(true)",
                                                                     "2 verifyManualPairing(false)"}));
        EXPECT_EQ(o.pin_asks, 0);
        EXPECT_TRUE(o.notices.empty());
        EXPECT_EQ(identity->identifier, before.identifier);
        EXPECT_EQ(identity->public_key, before.public_key);
    }
}

TEST(PairSetup, NoSecretReachesTheLog) {
    veltrani::testing::LogCapture logs;
    RpPairingFile identity = RpPairingFile::generate();
    SetupOutcome o = talk_to_phone("setup-consent", &identity);
    ASSERT_TRUE(o.connected.ok()) << o.connected.error().debug_string();
    ASSERT_TRUE(logs.sink().contains("Decrypted plaintext TLV: "));  // debug events are captured
    for (const std::string& secret : {std::string("482915"), o.session_key, to_hex(identity.private_key.span()),
                                      o.client_key, o.server_key}) {
        EXPECT_FALSE(logs.sink().contains(secret));
    }
    // Nor the phone's identity resolving key, in either notation.
    EXPECT_FALSE(logs.sink().contains(std::string(kPhoneAltIrk)));
    EXPECT_FALSE(logs.sink().contains("160, 161, 162"));
}

}  // namespace
}  // namespace handlet
