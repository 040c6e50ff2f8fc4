// The RemoteXPC channel and the service-discovery handshake against a fake
// phone that speaks the server side over an in-memory stream.
#include "handlet/xpc/remote_xpc.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_rsd_peer.hpp"
#include "handlet/http2/frame.hpp"
#include "handlet/xpc/rsd.hpp"
#include "veltrani/testing/memory_stream.hpp"
#include "veltrani/log.hpp"

namespace handlet {
namespace {

using testing::Bytes;
using testing::FakeRsdPeer;
using testing::RawFrame;
using testing::ReceivedMessage;
using testing::to_hex;

XPCObject text(const char* s) { return make_xpc_text(s); }

// The port is a text, not a number, and the RemoteXPC mark sits one level down in Properties. The
// client has to convert the first and look inside the second.
XPCObject service_entry(const char* port, bool remote_xpc) {
    XpcDictionary props;
    props.set("UsesRemoteXPC", XPCObject::boolean(remote_xpc));
    XpcDictionary d;
    d.set("Entitlement", text("com.apple.private.dt")).set("Port", text(port)).set("Properties", XPCObject(std::move(props)));
    return XPCObject(std::move(d));
}

// What the phone answers: two services and a broken one.
XPCObject handshake_reply() {
    // The entry "broken" is a text where a dictionary belongs. It must be passed over with a log
    // line and leave the other two services usable.
    XpcDictionary services;
    services.set("com.apple.instruments.dtservicehub", service_entry("50001", true))
        .set("com.apple.mobile.lockdown.remote.trusted", service_entry("50002", false))
        .set("broken", text("not a dictionary"));
    XpcDictionary props;
    props.set("ProductType", text("iPhone14,2")).set("UniqueDeviceID", text("00008110-000A"));
    XpcDictionary reply;
    // Only the first four UUID bytes are given; the rest are zero, which is why the test expects
    // 7c9e6679 followed by zeros.
    reply.set("MessageType", text("Handshake"))
        .set("MessagingProtocolVersion", XPCObject::uint64(7))
        .set("UUID", XPCObject::uuid(XpcUuid{0x7c, 0x9e, 0x66, 0x79}))
        .set("Properties", XPCObject(std::move(props)))
        .set("Services", XPCObject(std::move(services)));
    return XPCObject(std::move(reply));
}

Bytes settings_frame(std::vector<Http2Setting> entries) { return encode_http2_settings_frame(entries, 0, 0); }

// The peer's view of the set-up: the exact frames, then the three set-up
// messages in order, each with message id 1.
asio::awaitable<void> expect_set_up(FakeRsdPeer& peer) {
    // The checks here are EXPECT because ASSERT contains a plain return, which a coroutine may not
    // have.
    EXPECT_EQ(co_await peer.read_preface(), std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    // A SETTINGS frame of 12 bytes on stream 0 with two entries: at most 100 concurrent streams,
    // and an initial window of 0x100000, or 1048576 bytes.
    EXPECT_EQ(to_hex((co_await peer.read_frame()).wire), "00000c040000000000" "000300000064" "000400100000");
    // A WINDOW_UPDATE for the whole connection. Its increment 0x0f0001 is 983041, which added to
    // the default 65535 gives 1048576, the same size as the stream windows.
    EXPECT_EQ(to_hex((co_await peer.read_frame()).wire), "00000408000000000000" "0f0001");
    // An empty HEADERS frame with END_HEADERS that opens stream 1. These three frames are read
    // directly and so do not show up in the event list compared below.
    EXPECT_EQ(to_hex((co_await peer.read_frame()).wire), "000000010400000001");

    // The first message has 44 bytes, 24 of header and 20 of empty dictionary. The next two are
    // bare 24-byte headers, the first of them on stream 3.
    auto first = co_await peer.next_message();
    EXPECT_EQ(first.message.message, XPCObject(XpcDictionary{}));
    auto second = co_await peer.next_message();
    EXPECT_FALSE(second.message.message);
    auto third = co_await peer.next_message();
    EXPECT_FALSE(third.message.message);
    const std::vector<std::string> expected{
        "DATA s1 44 bytes", "MSG s1 [AlwaysSet] id 1",
        "HEADERS s3 f4",    "DATA s3 24 bytes",
        "MSG s3 [AlwaysSet | InitHandshake] id 1",
        "DATA s1 24 bytes", "MSG s1 [AlwaysSet | Custom(0x200)] id 1",
    };
    // Compares the whole sequence, so a frame too many, a different split or another order fails,
    // even where the messages themselves are right. Clearing afterwards keeps the set-up out of
    // later events.
    EXPECT_EQ(peer.events, expected);
    peer.events.clear();
}

// Reads one handshake request and checks it; gives its UUID.
asio::awaitable<XpcUuid> expect_handshake(FakeRsdPeer& peer) {
    // Precondition: the set-up messages have been read, since this takes whatever message comes
    // next on any stream.
    auto m = co_await peer.next_message();
    EXPECT_EQ(m.stream, 1u);
    EXPECT_EQ(m.message.flags, 0x00000101u);
    EXPECT_EQ(m.message.message_id, 1u);
    XpcUuid uuid{};
    const XpcDictionary* d = m.message.message ? m.message.message->as_dictionary() : nullptr;
    // Returns a zero UUID after recording the failure, because the checks below would follow a
    // null pointer.
    if (!d) {
        ADD_FAILURE() << "handshake without a dictionary";
        co_return uuid;
    }
    std::vector<std::string> keys;
    // The key order is compared by itself, which gives a readable message when a key is absent or
    // out of place.
    for (const auto& e : *d) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"MessageType", "MessagingProtocolVersion", "UUID", "Properties", "Services"}));
    // If the UUID is absent or of another kind, the value stays zero, and the version check below
    // fails on it.
    if (const auto* u = d->get("UUID") ? d->get("UUID")->as_uuid() : nullptr) uuid = *u;
    EXPECT_EQ(uuid[6] >> 4, 4) << "version-4 UUID";
    EXPECT_EQ(uuid[8] & 0xC0, 0x80) << "RFC variant";

    XpcDictionary props;
    props.set("RemoteXPCVersionFlags", XPCObject::uint64(0x0100000000000006ULL))
        .set("SensitivePropertiesVisible", XPCObject::boolean(true));
    // The UUID differs from request to request, so the one just received is put into the expected
    // dictionary; the rest must match exactly.
    XpcDictionary expected;
    expected.set("MessageType", text("Handshake"))
        .set("MessagingProtocolVersion", XPCObject::uint64(7))
        .set("UUID", XPCObject::uuid(uuid))
        .set("Properties", XPCObject(std::move(props)))
        .set("Services", XPCObject(XpcDictionary{}));
    EXPECT_EQ(*m.message.message, XPCObject(std::move(expected))) << format_xpc_object(*m.message.message);
    co_return uuid;
}

// XPC errors get their debug form behind "Xpc ", other errors the general text, so a table can
// name either in one string.
std::string failure_of(const DeviceError& e) {
    if (const auto* x = e.xpc_error()) return "Xpc " + debug_xpc_error(*x);
    return format_device_error(e);
}

// Member order matters: the stream pair needs the executor of io, and the peer holds a reference
// into the pair. Members are destroyed in reverse, so the peer goes before the pair and the pair
// before io.
class RemoteXpcTest : public ::testing::Test {
protected:
    void SetUp() override { veltrani::log::set_sink(sink); }
    void TearDown() override { veltrani::log::set_sink(nullptr); }

    asio::io_context io;
    testing::MemoryStreamPair pair = testing::make_memory_stream_pair(io.get_executor());
    // Taken while the pair still owns the client's stream, so a test can reach its options by a
    // plain pointer. It does not keep the stream alive once the client has taken it over and
    // closed it.
    testing::MemoryStream* wire = pair.client.get();
    FakeRsdPeer peer{*pair.peer};
    std::shared_ptr<veltrani::log::MemorySink> sink = std::make_shared<veltrani::log::MemorySink>();
};

TEST_F(RemoteXpcTest, ConnectRsdCompletesTheHandshakeAndFindsServices) {
    // Small reads on the client's side: the reply arrives over many of them.
    wire->options.max_read = 7;
    bool returned = false;
    testing::run_pair(
        io,
        [&]() -> asio::awaitable<void> {
            // Must skip what the peer sends ahead of the reply: a message without body, an empty
            // dictionary and data on stream 3.
            auto r = co_await connect_rsd(std::move(pair.client));
            returned = true;
            if (!r) {
                ADD_FAILURE() << failure_of(r.error());
                co_return;
            }
            EXPECT_EQ(r->uuid, "7c9e6679-0000-0000-0000-000000000000");
            EXPECT_EQ(r->protocol_version, 7);
            EXPECT_EQ(*r->properties.at("ProductType").as_string(), "iPhone14,2");
            EXPECT_EQ(r->services.size(), 2u);
            auto dvt = find_rsd_service(*r, "com.apple.instruments.dtservicehub");
            EXPECT_TRUE(dvt && dvt->port == 50001 && dvt->uses_remote_xpc);
            auto lockdown = find_rsd_service(*r, "com.apple.mobile.lockdown.remote.trusted");
            EXPECT_TRUE(lockdown && lockdown->port == 50002 && !lockdown->uses_remote_xpc);
            EXPECT_FALSE(find_rsd_service(*r, "broken"));
        },
        [&]() -> asio::awaitable<void> {
            co_await expect_set_up(peer);
            co_await expect_handshake(peer);
            // Before the reply: our settings, a message without body, an
            // empty dictionary, and data on stream 3 that nobody reads.
            std::vector<Http2Setting> entries{Http2Setting::max_concurrent_streams(100),
                                              Http2Setting::initial_window_size(1048576)};
            co_await peer.send_raw(settings_frame(std::move(entries)));
            co_await peer.send_message(1, 0x00020001, std::nullopt);
            co_await peer.send_message(1, 0x00020001, XPCObject(XpcDictionary{}));
            co_await peer.send_message(3, 0x00020001, text("ignored"));
            // Four DATA frames: 100, 200 and 1 bytes, then the rest. With one frame for each of
            // the three messages before, that makes the seven counted below.
            std::vector<std::size_t> cuts{100, 200, 1};
            co_await peer.send_message(1, 0x00020101, handshake_reply(), std::move(cuts));

            // The client closes the stream when connect_rsd returns; before
            // that it acknowledged our settings and granted window for
            // every non-empty DATA frame, on the connection and the stream.
            auto frames = co_await peer.read_until_closed();
            EXPECT_TRUE(returned);
            std::vector<std::string> seen;
            for (const auto& f : frames) seen.push_back(to_hex(f.wire));
            EXPECT_FALSE(seen.empty());
            if (!seen.empty()) {
                // An empty SETTINGS frame with the ACK flag. It comes first because the peer's
                // settings were sent before its messages.
                EXPECT_EQ(seen.front(), "000000040100000000");
            }
            std::size_t stream3_grants = 0;
            for (const auto& f : frames) {
                if (f.type == 8 && f.stream == 3) ++stream3_grants;
            }
            // Data on a stream that nobody reads still has to be granted back, or the peer would
            // run out of window on the connection.
            EXPECT_EQ(stream3_grants, 1u);
            EXPECT_EQ(frames.size(), 1u + 2u * 7u) << "ack + two grants per DATA frame";
        });
    EXPECT_TRUE(sink->contains("Service is not a dictionary!"));
    EXPECT_TRUE(sink->contains("Sending empty dictionary"));
    EXPECT_TRUE(sink->contains("Opening reply stream"));
    EXPECT_TRUE(sink->contains("Sending weird flags"));
}

// Two messages share one frame, so the reader must give out the first and keep the bytes after it
// for the next call. If it dropped them, the second read would start in the middle of a message.
TEST_F(RemoteXpcTest, ReassemblyLeavesTheStartOfTheNextMessageBuffered) {
    const XPCObject first = XPCObject(XpcArray{text("first"), XPCObject::data(Bytes(3000, 0xab))});
    const XPCObject second = XPCObject::uint64(2);
    testing::run_pair(
        io,
        [&]() -> asio::awaitable<void> {
            auto c = co_await RemoteXpcClient::connect(std::move(pair.client));
            if (!c) {
                ADD_FAILURE() << failure_of(c.error());
                co_return;
            }
            EXPECT_EQ(c->message_id(), 1u);
            auto m1 = co_await read_xpc_message(*c, 1);
            EXPECT_TRUE(m1 && m1->message == first);
            // The second message's start came in the frame that ended the first.
            auto m2 = co_await read_xpc_message(*c, 1);
            EXPECT_TRUE(m2 && m2->message == second && m2->flags == 0x20001);
            // Stream 3 data stays queued, untouched.
            EXPECT_GT(c->http2().queued_bytes(), 0u);
        },
        [&]() -> asio::awaitable<void> {
            co_await expect_set_up(peer);
            const Bytes a = testing::encode_message(0x20101, first);
            const Bytes b = testing::encode_message(0x20001, second);
            Bytes both = a;
            both.insert(both.end(), b.begin(), b.end());
            Bytes out = FakeRsdPeer::data_frames(3, testing::encode_message(1, text("on stream 3")), {});
            // The first frame holds all of the first message but its last 5 bytes. The 10-byte
            // frame ends that message and carries the first 5 bytes of the second; then comes an
            // empty frame, and the rest follows in the last one.
            const Bytes frames = FakeRsdPeer::data_frames(1, both, {a.size() - 5, 10, 0});
            out.insert(out.end(), frames.begin(), frames.end());
            co_await peer.send_raw(out);
            (void)co_await peer.read_until_closed();
        });
}

TEST_F(RemoteXpcTest, EveryHandshakeRequestCarriesAFreshUuid) {
    testing::run_pair(
        io,
        [&]() -> asio::awaitable<void> {
            auto c = co_await RemoteXpcClient::connect(std::move(pair.client));
            if (!c) {
                ADD_FAILURE() << failure_of(c.error());
                co_return;
            }
            // Two requests on one connection with no reply between them, so a UUID made once per
            // connection would show up as a repeat.
            EXPECT_TRUE(co_await c->send_handshake());
            EXPECT_TRUE(co_await c->send_handshake());
        },
        [&]() -> asio::awaitable<void> {
            co_await expect_set_up(peer);
            const XpcUuid a = co_await expect_handshake(peer);
            const XpcUuid b = co_await expect_handshake(peer);
            EXPECT_NE(a, b);
            (void)co_await peer.read_until_closed();
        });
}

// The send window of stream 1 is kept too small for one chunk until the peer grants more, so the
// client has to read frames in the middle of sending.
TEST_F(RemoteXpcTest, ALargeMessageWaitsForWindowAcrossChunks) {
    const XPCObject big = XPCObject::data(Bytes(40000, 0x5a));
    const Bytes encoded = testing::encode_message(0x101, big);
    // 24 bytes of message header, 8 of body header, 8 of type and length, and 40000 of data. The
    // window sums and chunk sizes below depend on this number.
    ASSERT_EQ(encoded.size(), 40040u);
    testing::run_pair(
        io,
        [&]() -> asio::awaitable<void> {
            auto c = co_await RemoteXpcClient::connect(std::move(pair.client));
            if (!c) {
                ADD_FAILURE() << failure_of(c.error());
                co_return;
            }
            // The peer's smaller initial window applies to what stream 1 used already.
            EXPECT_TRUE(co_await read_http2_frame(c->http2()));
            // The set-up sent 44 + 24 = 68 bytes on stream 1. A new initial window shifts the
            // current one by the difference, which leaves 16384 - 68 = 16316, just under one full
            // chunk.
            EXPECT_EQ(c->http2().stream_send_window(1), 65535 - 68 + (16384 - 65535));
            auto r = co_await send_xpc_message(*c, 0x101, big);
            EXPECT_TRUE(r);
            // Grants for the first two chunks were read while waiting; the
            // third chunk's grant is still unread.
            EXPECT_EQ(c->http2().stream_send_window(1), 16316 + 100 + 2 * 16384 - 40040);
            // The connection counts all three set-up messages, 44 + 24 + 24 = 92 bytes, and the
            // initial window setting does not touch it. It stays large enough throughout, so the
            // waiting comes from the stream window alone.
            EXPECT_EQ(c->http2().connection_window(), 65535 - 92 + 2 * 16384 - 40040);
        },
        [&]() -> asio::awaitable<void> {
            co_await expect_set_up(peer);
            std::vector<Http2Setting> entries{Http2Setting::initial_window_size(16384)};
            co_await peer.send_raw(settings_frame(std::move(entries)));
            // Enough for the first chunk only once the settings applied.
            co_await peer.send_raw(encode_http2_window_update(1, 100));
            Bytes got;
            std::vector<std::size_t> chunks;
            while (got.size() < encoded.size()) {
                RawFrame f = co_await peer.read_frame();
                if (f.type != 0) continue;  // the settings acknowledgement
                EXPECT_EQ(f.stream, 1u);
                chunks.push_back(f.payload.size());
                got.insert(got.end(), f.payload.begin(), f.payload.end());
                if (got.size() == encoded.size()) break;  // the client is done and goes away
                // Grants back what was just received, on the connection and on the stream. Without
                // the stream's part the client would stay at 32 bytes and wait until the watchdog
                // ends the test.
                Bytes grants = encode_http2_window_update(0, static_cast<std::uint32_t>(f.payload.size()));
                const Bytes s1 = encode_http2_window_update(1, static_cast<std::uint32_t>(f.payload.size()));
                grants.insert(grants.end(), s1.begin(), s1.end());
                co_await peer.send_raw(grants);
            }
            // Full chunks of 16384 show that the client waits for enough window instead of sending
            // the 16316 bytes it could have sent at first.
            EXPECT_EQ(chunks, (std::vector<std::size_t>{16384, 16384, 7272}));
            EXPECT_EQ(got, encoded);
            (void)co_await peer.read_until_closed();
        });
}

// The peer's misbehaviour after the handshake request, and what connect_rsd
// makes of it; the stream is closed in every case.
TEST(RemoteXpcFailures, ConnectRsdFailsAndClosesTheStream) {
    auto sink = std::make_shared<veltrani::log::MemorySink>();
    veltrani::log::set_sink(sink);
    XpcArray array_root{handshake_reply()};
    Bytes bad_magic = testing::encode_message(1, handshake_reply());
    bad_magic[0] ^= 0xff;
    Bytes huge = testing::encode_message(1, std::nullopt);
    huge[8 + 3] = 0x10;  // announces a 256 MiB body
    // A GOAWAY frame on stream 0 with a payload of 11 bytes: 4 for the last stream id, 4 for the
    // error code and the 3 of "bye", which must appear in the error.
    Bytes goaway{0, 0, 11, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'b', 'y', 'e'};

    // The lambdas are coroutines, and their captures live in the closure and not in the coroutine.
    // Storing them in this table keeps them alive until run_pair has finished.
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(FakeRsdPeer&, testing::MemoryStream&)> misbehave;
        std::string expect;
    } cases[] = {
        {"peer closes", [](FakeRsdPeer&, testing::MemoryStream& s) -> asio::awaitable<void> {
             s.close_output();
             co_return;
         },
         "unexpected response from device: HTTP/2 connection closed by peer"},
        {"reply is an array", [&](FakeRsdPeer& p, testing::MemoryStream&) -> asio::awaitable<void> {
             co_await p.send_message(1, 0x20101, XPCObject(array_root));
         },
         "unexpected response from device: missing Services dictionary in RSD handshake"},
        {"go away", [&](FakeRsdPeer& p, testing::MemoryStream&) -> asio::awaitable<void> {
             co_await p.send_raw(goaway);
         },
         "Xpc HttpGoAway(\"bye\")"},
        {"bad message magic", [&](FakeRsdPeer& p, testing::MemoryStream&) -> asio::awaitable<void> {
             co_await p.send_raw(FakeRsdPeer::data_frames(1, bad_magic, {}));
         },
         "Xpc MalformedXpc"},
        {"body beyond the bound", [&](FakeRsdPeer& p, testing::MemoryStream&) -> asio::awaitable<void> {
             // Just the 24-byte header is sent, so the client has to refuse the announced length
             // at once. If it waited for the body, the watchdog would end the case.
             co_await p.send_raw(FakeRsdPeer::data_frames(1, huge, {}));
         },
         "Xpc MalformedXpc"},
    };
    for (auto& c : cases) {
        // A fresh context, stream pair and peer for each case, because the one before left its
        // stream closed.
        asio::io_context io;
        auto pair = testing::make_memory_stream_pair(io.get_executor());
        FakeRsdPeer peer(*pair.peer);
        // Stays in place if the client body ends before a result is stored, which the comparison
        // below then reports.
        std::string got = "no result";
        testing::run_pair(
            io,
            [&]() -> asio::awaitable<void> {
                auto r = co_await connect_rsd(std::move(pair.client));
                got = r ? "success" : failure_of(r.error());
            },
            [&]() -> asio::awaitable<void> {
                co_await expect_set_up(peer);
                co_await expect_handshake(peer);
                // The read after this returns when the client has closed its end, so finishing in
                // time is the proof that a failed connect_rsd gives up the stream.
                co_await c.misbehave(peer, *pair.peer);
                (void)co_await peer.read_until_closed();
            });
        EXPECT_EQ(got, c.expect) << c.name;
    }
    veltrani::log::set_sink(nullptr);
}

}  // namespace
}  // namespace handlet
