// Pair-verify over RemoteXPC: envelopes typed as the phone expects, bytes as
// data values, and a reply whose bytes are text.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "../xpc/fake_rsd_peer.hpp"
#include "handlet/rpairing/client.hpp"
#include "handlet/rpairing/socket.hpp"
#include "handlet/rpairing/tlv8.hpp"
#include "handlet/xpc/remote_xpc.hpp"
#include "veltrani/testing/log_capture.hpp"

namespace handlet {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::FakeRsdPeer;

XPCObject d1(std::string key, XPCObject value) {
    XpcDictionary d;
    d.insert(std::move(key), std::move(value));
    return XPCObject(std::move(d));
}

const XPCObject* path(const XPCObject& root, std::initializer_list<std::string_view> keys) {
    const XPCObject* v = &root;
    for (auto k : keys) {
        const auto* d = v->as_dictionary();
        v = d ? d->get(k) : nullptr;
        if (!v) return nullptr;
    }
    return v;
}

XPCObject device_envelope(XPCObject event) {
    XpcDictionary value;
    value.insert("message", d1("plain", d1("_0", std::move(event))));
    value.insert("originatedBy", XPCObject::string("device"));
    value.insert("sequenceNumber", XPCObject::uint64(0));
    XpcDictionary top;
    top.insert("mangledTypeName", XPCObject::string("RemotePairing.ControlChannelMessageEnvelope"));
    top.insert("value", XPCObject(std::move(value)));
    return XPCObject(std::move(top));
}

XPCObject pairing_data(XPCObject data) {
    return d1("event", d1("_0", d1("pairingData", d1("_0", d1("data", std::move(data))))));
}

// The set-up's own frames and messages, which the phone passes over.
asio::awaitable<void> skip_set_up(FakeRsdPeer& peer) {
    co_await peer.read_preface();
    for (int i = 0; i < 3; ++i) co_await peer.read_frame();
    for (int i = 0; i < 3; ++i) co_await peer.next_message();
}

// One host envelope: checks its wrapping, gives its plain event.
asio::awaitable<XPCObject> next_event(FakeRsdPeer& peer, std::uint64_t expected_sequence) {
    auto m = co_await peer.next_message();
    EXPECT_EQ(m.stream, 1u);
    // Every control message asks for an answer: a phone that serves this
    // form answers only those.
    EXPECT_EQ(m.message.flags, 0x00010101u);
    if (!m.message.message) {
        ADD_FAILURE() << "message without body";
        co_return XPCObject();
    }
    const XPCObject& body = *m.message.message;
    const XPCObject* type = path(body, {"mangledTypeName"});
    EXPECT_TRUE(type && type->as_string() && *type->as_string() == "RemotePairing.ControlChannelMessageEnvelope");
    const XPCObject* seq = path(body, {"value", "sequenceNumber"});
    EXPECT_TRUE(seq && seq->kind() == XpcKind::UInt64 && seq->as_uint64() == expected_sequence)
        << format_xpc_object(body);
    const XPCObject* origin = path(body, {"value", "originatedBy"});
    EXPECT_TRUE(origin && origin->as_string() && *origin->as_string() == "host");
    const XPCObject* event = path(body, {"value", "message", "plain", "_0"});
    co_return event ? *event : XPCObject();
}

Bytes request_data(const XPCObject& event, bool start_new_session) {
    const XPCObject* req = path(event, {"event", "_0", "pairingData", "_0"});
    if (!req) {
        ADD_FAILURE() << "not pairing data: " << format_xpc_object(event);
        return {};
    }
    const XPCObject* start = path(*req, {"startNewSession"});
    EXPECT_TRUE(start && start->kind() == XpcKind::Bool && start->as_bool() == start_new_session);
    const XPCObject* data = path(*req, {"data"});
    EXPECT_TRUE(data && data->kind() == XpcKind::Data) << "bytes travel as a data value";
    return data && data->as_data() ? *data->as_data() : Bytes{};
}

struct XpcRun {
    DeviceResult<void> connected = DeviceResult<void>{};
    std::string session_key;
    std::string phone_secret;
    std::string identifier_seen;
};

XpcRun verify_over_xpc(const RpPairingFile& identity, bool text_in_message2) {
    asio::io_context io;
    auto pair = testing::make_memory_stream_pair(io.get_executor());
    FakeRsdPeer peer{*pair.peer};
    XpcRun run;
    testing::run_pair(
        io,
        [&]() -> asio::awaitable<void> {
            auto xpc = co_await RemoteXpcClient::connect(std::move(pair.client));
            if (!xpc) {
                ADD_FAILURE() << xpc.error().debug_string();
                co_return;
            }
            RemotePairingClient client(std::make_unique<XpcPairingSocket>(std::move(*xpc)), "veltrani-gps");
            run.connected = co_await client.connect(identity);
            run.session_key = testing::to_hex(client.session_key().span());
        },
        [&]() -> asio::awaitable<void> {
            co_await skip_set_up(peer);
            auto handshake = co_await next_event(peer, 0);
            const XPCObject* version = path(handshake, {"request", "_0", "handshake", "_0", "wireProtocolVersion"});
            EXPECT_TRUE(version && version->kind() == XpcKind::Int64);
            co_await peer.send_message(
                1, kXpcFlagAlwaysSet | kXpcFlagData,
                device_envelope(d1("response", d1("_1", d1("handshake", d1("_0", XPCObject(XpcDictionary{})))))));

            const Bytes m1 = request_data(co_await next_event(peer, 1), true);
            auto items = decode_tlv8(m1);
            EXPECT_TRUE(items && items->size() == 2);
            if (!items || items->size() != 2) co_return;
            const Bytes host_public = (*items)[1].data;
            const SecretBytes phone_secret = random_secret(32);
            const auto phone_public = x25519_public_key(phone_secret);
            const std::vector<TLV8Entry> m2{{Tlv8Type::State, {2}},
                                            {Tlv8Type::PublicKey, {phone_public.begin(), phone_public.end()}}};
            const Bytes m2_bytes = encode_tlv8(m2);
            if (text_in_message2) {
                co_await peer.send_message(1, kXpcFlagAlwaysSet | kXpcFlagData,
                                           device_envelope(pairing_data(XPCObject::string("BgEC"))));
                co_await peer.read_until_closed();
                co_return;
            }
            co_await peer.send_message(1, kXpcFlagAlwaysSet | kXpcFlagData,
                                       device_envelope(pairing_data(XPCObject::data(m2_bytes))));
            auto shared = x25519_shared_secret(phone_secret, host_public);
            if (!shared) co_return;
            run.phone_secret = testing::to_hex(shared->span());

            const Bytes m3 = request_data(co_await next_event(peer, 2), false);
            auto m3_items = decode_tlv8(m3);
            EXPECT_TRUE(m3_items && m3_items->size() == 2);
            if (!m3_items || m3_items->size() != 2) co_return;
            const auto key = hkdf_sha512(shared->span(), "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info", 32);
            const ChaChaNonce nonce{0, 0, 0, 0, 'P', 'V', '-', 'M', 's', 'g', '0', '3'};
            auto inner = chacha20_poly1305_open(key.span(), nonce, (*m3_items)[1].data);
            EXPECT_TRUE(inner);
            if (inner) {
                auto inner_items = decode_tlv8(inner->span());
                if (inner_items && !inner_items->empty()) {
                    run.identifier_seen.assign(inner_items->front().data.begin(), inner_items->front().data.end());
                }
            }
            const std::vector<TLV8Entry> m4{{Tlv8Type::State, {4}}};
            co_await peer.send_message(1, kXpcFlagAlwaysSet | kXpcFlagData,
                                       device_envelope(pairing_data(XPCObject::data(encode_tlv8(m4)))));
            co_await peer.read_until_closed();
        });
    return run;
}

TEST(PairVerifyOverXpc, AcceptedWithDataValuesAndUnsignedSequenceNumbers) {
    const RpPairingFile identity = RpPairingFile::generate();
    XpcRun run = verify_over_xpc(identity, false);
    ASSERT_TRUE(run.connected.ok()) << run.connected.error().debug_string();
    EXPECT_EQ(run.identifier_seen, identity.identifier);
    EXPECT_EQ(run.session_key, run.phone_secret);
}

TEST(PairVerifyOverXpc, TextWhereDataBelongsFailsPairVerify) {
    veltrani::testing::LogCapture logs;
    XpcRun run = verify_over_xpc(RpPairingFile::generate(), true);
    ASSERT_FALSE(run.connected.ok());
    EXPECT_EQ(run.connected.error().to_string(),
              "unexpected response from device: failed to deserialize pair-verify response bytes");
    EXPECT_TRUE(logs.sink().contains("Non-data passed to rppairingsocket::deserialize_bytes for RemoteXPC provider"));
}

// Pair-setup over RemoteXPC up to the device's proof: requests carry their
// bytes as data values with unsigned sequence numbers, a split B joins, A
// splits at 254 bytes, and text where a data value belongs is refused.
struct XpcSetupRun {
    DeviceResult<void> result = DeviceResult<void>{};
    std::vector<std::string> m3_items;  // type:size
    std::uint64_t sequence_after = 0;
};

XpcSetupRun pair_setup_over_xpc(bool text_in_message2) {
    asio::io_context io;
    auto pair = testing::make_memory_stream_pair(io.get_executor());
    FakeRsdPeer peer{*pair.peer};
    XpcSetupRun run;
    RpPairingFile identity = RpPairingFile::generate();
    testing::run_pair(
        io,
        [&]() -> asio::awaitable<void> {
            auto xpc = co_await RemoteXpcClient::connect(std::move(pair.client));
            if (!xpc) {
                ADD_FAILURE() << xpc.error().debug_string();
                co_return;
            }
            RemotePairingClient client(std::make_unique<XpcPairingSocket>(std::move(*xpc)), "veltrani-gps");
            run.result = co_await client.pair_setup(&identity);
            run.sequence_after = client.send_sequence_number();
        },
        [&]() -> asio::awaitable<void> {
            co_await skip_set_up(peer);
            const XPCObject m1_event = co_await next_event(peer, 0);
            EXPECT_EQ(request_data(m1_event, true), (Bytes{0x00, 0x01, 0x00, 0x06, 0x01, 0x01}));
            const XPCObject* host = path(m1_event, {"event", "_0", "pairingData", "_0", "sendingHost"});
            EXPECT_TRUE(host && host->as_string() && *host->as_string() == "veltrani-gps");
            co_await peer.send_message(1, kXpcFlagAlwaysSet | kXpcFlagData,
                                       device_envelope(d1("event", d1("_0", d1("awaitingUserConsent", XPCObject(XpcDictionary{}))))));
            if (text_in_message2) {
                co_await peer.send_message(1, kXpcFlagAlwaysSet | kXpcFlagData,
                                           device_envelope(pairing_data(XPCObject::string("BgEC"))));
                co_await peer.read_until_closed();
                co_return;
            }
            // B below N in two items of 255 and 129 bytes, as the phone splits it.
            Bytes b(384);
            fill_random(b);
            b[0] = 0x7f;
            const std::vector<TLV8Entry> m2{{Tlv8Type::State, {2}},
                                            {Tlv8Type::Salt, Bytes(16, 0x11)},
                                            {Tlv8Type::PublicKey, Bytes(b.begin(), b.begin() + 255)},
                                            {Tlv8Type::PublicKey, Bytes(b.begin() + 255, b.end())}};
            co_await peer.send_message(1, kXpcFlagAlwaysSet | kXpcFlagData,
                                       device_envelope(pairing_data(XPCObject::data(encode_tlv8(m2)))));
            const Bytes m3 = request_data(co_await next_event(peer, 1), false);
            if (auto items = decode_tlv8(m3)) {
                for (const auto& item : *items)
                    run.m3_items.push_back(std::to_string(static_cast<int>(item.tlv_type)) + ":" +
                                           std::to_string(item.data.size()));
            }
            co_await peer.send_message(1, kXpcFlagAlwaysSet | kXpcFlagData,
                                       device_envelope(pairing_data(XPCObject::string("BgEC"))));
            co_await peer.read_until_closed();
        });
    return run;
}

TEST(PairSetupOverXpc, DataValuesTravelAndTextIsRefusedAtEachReply) {
    XpcSetupRun proof_as_text = pair_setup_over_xpc(false);
    ASSERT_FALSE(proof_as_text.result.ok());
    EXPECT_EQ(proof_as_text.result.error().to_string(),
              "unexpected response from device: failed to deserialize SRP proof response bytes");
    ASSERT_EQ(proof_as_text.m3_items.size(), 4u);
    EXPECT_EQ(proof_as_text.m3_items[0], "6:1");
    EXPECT_EQ(proof_as_text.m3_items[1], "3:254");
    EXPECT_EQ(proof_as_text.m3_items[3], "4:64");
    EXPECT_EQ(proof_as_text.sequence_after, 2u);

    XpcSetupRun salt_as_text = pair_setup_over_xpc(true);
    ASSERT_FALSE(salt_as_text.result.ok());
    EXPECT_EQ(salt_as_text.result.error().to_string(),
              "unexpected response from device: failed to deserialize pairing data bytes in pair consent");
    EXPECT_EQ(salt_as_text.sequence_after, 1u);
}

}  // namespace
}  // namespace handlet
