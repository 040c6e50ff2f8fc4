// The Wi-Fi tunnel's steps that need no phone: the encrypted listener
// request over a scripted control channel, and the opening's failures
// before any phone answers (no record, a bad record, nobody listening).
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <fstream>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "handlet/rpairing/base64.hpp"
#include "handlet/rpairing/crypto.hpp"
#include "handlet/rpairing/json_value.hpp"
#include "veltrani/core/wifi_tunnel.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/testing/run.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace veltrani::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using handlet::PlistDictionary;
using handlet::PlistValue;

// Builds from the inside out, so the keys are walked in reverse and the first key ends up
// outermost: nest({"event", "_0"}, x) gives {event: {_0: x}}. An empty key list returns the leaf
// unchanged.
PlistValue nest(std::initializer_list<std::string> keys, PlistValue leaf) {
    PlistValue v = std::move(leaf);
    for (auto k = std::rbegin(keys); k != std::rend(keys); ++k) {
        PlistDictionary d;
        d.insert(*k, std::move(v));
        v = PlistValue(std::move(d));
    }
    return v;
}

// The device's side of the control channel, as a function of what was sent.
class ScriptedChannel final : public handlet::RpPairingSocket {
public:
    // Called by receive() with the last sealed request, so it must be set before the client waits
    // for an answer; calling an empty std::function throws.
    std::function<PlistValue(const Bytes& sealed)> reply;
    Bytes sent;
    // Starts at a value the test does not expect, so a later check for 0 also proves that
    // send_encrypted ran.
    std::uint64_t sent_sequence = 99;

    asio::awaitable<handlet::DeviceResult<void>> send_plain(PlistDictionary, std::uint64_t) override {
        co_return handlet::DeviceResult<void>{};
    }
    asio::awaitable<handlet::DeviceResult<void>> send_encrypted(std::vector<std::uint8_t> ciphertext,
                                                                std::uint64_t sequence_number) override {
        sent = std::move(ciphertext);
        sent_sequence = sequence_number;
        co_return handlet::DeviceResult<void>{};
    }
    // The answer is computed at this moment from what was sent before, which lets the script open
    // the real request instead of replaying fixed bytes.
    asio::awaitable<handlet::DeviceResult<PlistValue>> receive() override { co_return reply(sent); }
    PlistValue serialize_bytes(std::span<const std::uint8_t> bytes) const override { return PlistValue::data(bytes); }
    // Mirrors serialize_bytes: only a plist data value converts back, and a value of another type
    // gives nullopt rather than an empty byte vector.
    std::optional<std::vector<std::uint8_t>> deserialize_bytes(PlistValue value) const override {
        if (const auto* d = value.as_data()) return *d;
        return std::nullopt;
    }
};

struct ListenerCase {
    const char* name;
    std::string answer;  // the JSON the device seals; empty: a plain event instead
    bool tamper = false;
    // Set when the call must succeed with this port; when it is empty the call must fail and its
    // text must equal `failure`.
    std::optional<std::uint16_t> port;
    std::string failure;
};

TEST(CreateTcpListener, RequestShapeAndAnswers) {
    // Only a whole number that fits a non-zero 16-bit port counts as a port. 0, 70000, -1, 49152.5
    // and the string "49152" all end in the same error as an absent field, while a missing _1 is
    // reported one level higher up.
    const ListenerCase cases[] = {
        {"port", R"({"response":{"_1":{"createListener":{"port":49152}}}})", false, 49152, ""},
        {"no port", R"({"response":{"_1":{"createListener":{}}}})", false, {},
         "unexpected response from device: missing port in createListener response"},
        {"port 0", R"({"response":{"_1":{"createListener":{"port":0}}}})", false, {},
         "unexpected response from device: missing port in createListener response"},
        {"port 70000", R"({"response":{"_1":{"createListener":{"port":70000}}}})", false, {},
         "unexpected response from device: missing port in createListener response"},
        {"negative", R"({"response":{"_1":{"createListener":{"port":-1}}}})", false, {},
         "unexpected response from device: missing port in createListener response"},
        {"fraction", R"({"response":{"_1":{"createListener":{"port":49152.5}}}})", false, {},
         "unexpected response from device: missing port in createListener response"},
        {"text", R"({"response":{"_1":{"createListener":{"port":"49152"}}}})", false, {},
         "unexpected response from device: missing port in createListener response"},
        {"no _1", R"({"response":{"_0":{}}})", false, {},
         "unexpected response from device: missing response._1 in encrypted response"},
        {"plain event", "", false, {},
         "unexpected response from device: missing encrypted data in streamEncrypted response"},
        {"tampered", R"({"response":{"_1":{"createListener":{"port":49152}}}})", true, {}, "Chacha encryption error"},
    };
    for (const ListenerCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto channel = std::make_unique<ScriptedChannel>();
        // Taken before the move below, because the client then owns the channel. The object itself
        // stays where it is on the heap, so the reference holds as long as the client lives.
        ScriptedChannel& ch = *channel;
        handlet::RemotePairingClient client(std::move(channel), "veltrani-gps");
        // A fixed key of 32 bytes lets the test compute the expected base64 text itself. It has to
        // be set before the keys are derived from it on the next line.
        client.set_session_key(handlet::SecretBytes(Bytes(32, 0x42)));
        client.derive_keys_from_session();
        const handlet::SecretBytes client_key = client.client_key();
        const handlet::SecretBytes server_key = client.server_key();
        std::string request_text;
        ch.reply = [&](const Bytes& sealed) {
            // The script plays the device: it opens with the client key and seals with the server
            // key. Both directions can use nonce 0 for this first exchange because each has its
            // own key.
            auto opened = handlet::chacha20_poly1305_open(client_key.span(), handlet::exchange_nonce(0), sealed);
            // If the request does not open, request_text stays empty and the comparison after the
            // call fails.
            if (opened) request_text.assign(opened->bytes().begin(), opened->bytes().end());
            if (c.answer.empty()) return nest({"event", "_0"}, PlistValue(std::string("plain")));
            auto reply = handlet::chacha20_poly1305_seal(server_key.span(), handlet::exchange_nonce(0),
                                                         Bytes(c.answer.begin(), c.answer.end()));
            // One flipped ciphertext bit is enough for the Poly1305 tag check to reject the whole
            // message, so this otherwise valid answer must never yield its port.
            if (c.tamper) (*reply)[0] ^= 1;
            return nest({"message", "streamEncrypted", "_0"}, PlistValue::data(*reply));
        };

        auto port = veltrani::testing::run(create_tcp_listener(client));
        // The request: the session key as 44 base64 characters, keys in order.
        EXPECT_EQ(request_text, R"({"request":{"_0":{"createListener":{"key":")" +
                                    handlet::base64_encode_standard(Bytes(32, 0x42)) +
                                    R"(","transportProtocolType":"tcp"}}}})");
        // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups,
        // hence 44 characters with padding.
        EXPECT_EQ(handlet::base64_encode_standard(Bytes(32, 0x42)).size(), 44u);
        EXPECT_EQ(ch.sent_sequence, 0u);
        // The send counter has moved from 0 to 1 in every case, including those where the answer
        // is unusable, since the request did go out.
        EXPECT_EQ(client.send_sequence_number(), 1u);
        if (c.port) {
            ASSERT_TRUE(port) << port.error().to_string();
            EXPECT_EQ(*port, *c.port);
        } else {
            ASSERT_FALSE(port);
            EXPECT_EQ(port.error().to_string(), c.failure);
        }
        // The counter moves on only when the answer opened.
        EXPECT_EQ(client.nonce_counter(), c.tamper || c.answer.empty() ? 0u : 1u);
    }
}

// Binding to port 0 makes the system pick a free port; the acceptor closes on return, so the port
// handed back has no listener from this test.
std::uint16_t closed_port() {
    asio::io_context ctx;
    asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

TEST(OpenWifiTunnel, AMissingOrBadRecordFailsBeforeAnyConnection) {
    veltrani::testing::TempDir dir;
    asio::io_context ctx;
    // Already listening once constructed, so a connection attempt would complete and wait in the
    // backlog even though nothing accepts yet. That is what the check at the end relies on.
    asio::ip::tcp::acceptor phone(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    // Without this the accept at the end would block for good in the passing case, where no
    // connection ever arrives.
    phone.non_blocking(true);
    const std::uint16_t port = phone.local_endpoint().port();

    const auto missing = dir.path() / "devices" / "X" / "rp-pairing.plist";
    const auto bad = dir.path() / "rp-pairing.plist";
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is read.
        std::ofstream(bad) << "not a property list";
    }
    struct Case {
        std::filesystem::path path;
        const char* cause;
    };
    // Both records fail with the same kind and the same advice; only the cause after the last
    // colon tells an unreadable path from a file that does not parse.
    for (const Case& c : {Case{missing, "device socket io failed"}, Case{bad, "io on plist"}}) {
        auto result = veltrani::testing::run(open_wifi_tunnel(WifiEndpoint{c.path, asio::ip::make_address("127.0.0.1"), port}));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ControllerErrorKind::LocationServiceUnavailable);
        EXPECT_EQ(result.error().text(), "no RemotePairing record at " + c.path.string() +
                                             " (run `veltrani-gps-agent bootstrap` over USB first): " + c.cause);
    }
    std::error_code ec;
    asio::ip::tcp::socket accepted(ctx);
    phone.accept(accepted, ec);
    // would_block means the backlog is empty, so neither case got as far as connecting.
    EXPECT_EQ(ec, asio::error::would_block) << "a connection was made";
}

TEST(OpenWifiTunnel, NobodyListeningFailsOnBothFramings) {
    veltrani::testing::TempDir dir;
    const auto record_path = dir.path() / "rp-pairing.plist";
    {
        // A freshly generated record is valid, so the opening gets past loading it and the failure
        // must come from the connection.
        const Bytes record = handlet::RpPairingFile::generate().to_plist_bytes();
        std::ofstream(record_path, std::ios::binary).write(reinterpret_cast<const char*>(record.data()),
                                                          static_cast<std::streamsize>(record.size()));
    }
    const std::uint16_t port = closed_port();
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        auto result = veltrani::testing::run(
            open_wifi_tunnel(WifiEndpoint{record_path, asio::ip::make_address(address), port}));
        ASSERT_FALSE(result);
        // The address is joined to the port without brackets, so with port 50000 the IPv6 case
        // reads "::1:50000".
        const std::string where = std::string(address) + ":" + std::to_string(port);
        const std::string refused = "device I/O error: connect " + where + ": ";
        EXPECT_EQ(result.error().kind(), ControllerErrorKind::TunnelFailed);
        const std::string text = result.error().to_string();
        // rfind with position 0 can match only at the start, making this a prefix test. The
        // system's own wording for the refusal follows the prefix and is left unchecked, as it
        // differs between platforms.
        EXPECT_EQ(text.rfind("failed to establish the device tunnel: remote pair-verify at " + where +
                                 " failed on both framings (RemoteXPC: " + refused,
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find("; raw RPPairing: " + refused), std::string::npos) << text;
        // A connection the network refused says nothing about the record.
        EXPECT_FALSE(is_pairing_refusal(result.error()));
    }
}

// A phone that takes the RemoteXPC connection and never answers on it: the
// raw framing must still be tried well inside the session's 12 s.
TEST(OpenWifiTunnel, ASilentRemoteXpcPeerStillLeavesTimeForTheRawFraming) {
    veltrani::testing::TempDir dir;
    const auto record_path = dir.path() / "rp-pairing.plist";
    {
        const Bytes record = handlet::RpPairingFile::generate().to_plist_bytes();
        std::ofstream(record_path, std::ios::binary).write(reinterpret_cast<const char*>(record.data()),
                                                          static_cast<std::streamsize>(record.size()));
    }
    asio::io_context phone_ctx;
    asio::ip::tcp::acceptor phone(phone_ctx, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = phone.local_endpoint().port();
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    // Written by the phone thread and read only after join(), which orders the two accesses
    // without a lock.
    std::optional<Clock::duration> second_at;
    // Declared outside the thread so that the first connection stays open, and silent, until the
    // test ends. Closing it early would give the client an end of stream instead of the timeout
    // wanted here.
    asio::ip::tcp::socket held(phone_ctx);
    std::thread phone_thread([&] {
        std::error_code ec;
        phone.accept(held, ec);
        if (ec) return;
        // The second connection is the raw framing; it is closed at once.
        phone.non_blocking(true);
        // The limit lies past the session's 12 s, so the loop outlasts a whole failed opening yet
        // still ends, letting join() return when no second connection comes.
        while (Clock::now() - started < std::chrono::seconds(15)) {
            asio::ip::tcp::socket next(phone_ctx);
            phone.accept(next, ec);
            if (!ec) {
                // Late by at most about one 20 ms polling pause, which is negligible against the 6
                // s bound below.
                second_at = Clock::now() - started;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto result = veltrani::testing::run(
        open_wifi_tunnel(WifiEndpoint{record_path, asio::ip::make_address("127.0.0.1"), port}));
    // Must come before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    phone_thread.join();
    ASSERT_FALSE(result);
    ASSERT_TRUE(second_at.has_value()) << "the raw framing was never tried: " << result.error().to_string();
    // Half of the 12 s session, so the raw framing keeps at least as much time as the silent
    // attempt used up.
    EXPECT_LT(*second_at, std::chrono::seconds(6));
    const std::string text = result.error().to_string();
    EXPECT_NE(text.find("(RemoteXPC: "), std::string::npos) << text;
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    EXPECT_FALSE(is_pairing_refusal(result.error()));
}

}  // namespace
}  // namespace veltrani::core
