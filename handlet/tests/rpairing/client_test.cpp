/*
 * Drives RemotePairingClient over an in-memory socket, with a separate oracle playing the device,
 * so the client's encryption is not checked against itself. A test builds a Fixture, arms a reply
 * where it needs one, then awaits a client call inside run. During an encrypted send the socket
 * fires its hook, which opens the request and queues the sealed reply, and the client's following
 * receive takes it from the queue. Each armed hook is tied to one nonce, so it must be armed again
 * before the next exchange. The last test covers the JSON and plist conversions on their own.
 */
#include "handlet/rpairing/client.hpp"

#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <asio.hpp>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>

#include "handlet/rpairing/base64.hpp"
#include "handlet/rpairing/json_value.hpp"
#include "oracle.hpp"
#include "veltrani/testing/memory_stream.hpp"
#include "veltrani/utf8.hpp"

namespace handlet {
namespace {

namespace json = veltrani::json;
using rpairing_test::oracle;
using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// A channel in memory: it records what the client sends and hands out the
// replies queued for it. Bytes travel as base64 text, as on the JSON socket.
class RecordingSocket final : public RpPairingSocket {
public:
    struct Sent {
        bool encrypted = false;
        PlistDictionary event;
        Bytes ciphertext;
        std::uint64_t sequence_number = 0;
    };
    // Holds successful sends only, plain and encrypted together in call order, so its size shows
    // whether a refused call reached the socket.
    std::vector<Sent> sent;
    // Taken from the front, one for each receive.
    std::deque<PlistValue> replies;
    bool fail_sends = false;
    // Called for each encrypted send, before it completes.
    std::function<void(const Bytes& ciphertext)> on_encrypted;

    asio::awaitable<DeviceResult<void>> send_plain(PlistDictionary event, std::uint64_t n) override {
        // Returns before the push, so a failed send leaves no record.
        if (fail_sends) co_return veltrani::err(DeviceError::socket(IoError::make(IoErrorKind::BrokenPipe, "gone")));
        sent.push_back({false, std::move(event), {}, n});
        co_return DeviceResult<void>{};
    }
    asio::awaitable<DeviceResult<void>> send_encrypted(Bytes ciphertext, std::uint64_t n) override {
        if (fail_sends) co_return veltrani::err(DeviceError::socket(IoError::make(IoErrorKind::BrokenPipe, "gone")));
        // Runs while the ciphertext is still intact, since the next line moves it away. A reply
        // pushed here is already queued when the client starts to receive.
        if (on_encrypted) on_encrypted(ciphertext);
        sent.push_back({true, {}, std::move(ciphertext), n});
        co_return DeviceResult<void>{};
    }
    asio::awaitable<DeviceResult<PlistValue>> receive() override {
        // An empty queue reports a closed channel instead of suspending, so a test that queues no
        // reply ends at once with a socket error.
        if (replies.empty())
            co_return veltrani::err(DeviceError::socket(IoError::make(IoErrorKind::UnexpectedEof, "early eof")));
        PlistValue v = std::move(replies.front());
        replies.pop_front();
        co_return v;
    }
    PlistValue serialize_bytes(std::span<const std::uint8_t> bytes) const override {
        return PlistValue(base64_encode_standard(bytes));
    }
    std::optional<Bytes> deserialize_bytes(PlistValue value) const override {
        const std::string* text = value.as_string();
        // A value that is not a string and text that is not strict base64 both come back as
        // nullopt.
        if (!text) return std::nullopt;
        return base64_decode_strict(*text);
    }
};

// The whole envelope of an encrypted reply, as the channel hands it over.
PlistValue encrypted_envelope(const Bytes& sealed) {
    // Built from the inside out, because each dictionary is moved into its parent: message, then
    // streamEncrypted, then _0 with the base64 text.
    PlistDictionary zero;
    zero.insert("_0", PlistValue(base64_encode_standard(sealed)));
    PlistDictionary message;
    message.insert("streamEncrypted", PlistValue(std::move(zero)));
    PlistDictionary envelope;
    envelope.insert("message", PlistValue(std::move(message)));
    envelope.insert("originatedBy", PlistValue("device"));
    // The same number goes into every reply, whatever the request carried. The round-trip test
    // expects two such replies to be accepted, so the client must not match this against its own
    // counter.
    envelope.insert("sequenceNumber", PlistValue(5));
    return PlistValue(std::move(envelope));
}

std::string hex_of(std::string_view text) { return to_hex(veltrani::utf8::bytes_of(text)); }
std::string text_of_hex(const std::string& hex) {
    const Bytes b = from_hex(hex);
    return std::string(b.begin(), b.end());
}

PlistDictionary listener_request() {
    PlistDictionary inner;
    inner.insert("transportProtocolType", PlistValue("quic"));
    // Inserted after transportProtocolType, yet the round-trip test expects "key" first in the
    // JSON text, which shows that the keys are sorted on the way out.
    inner.insert("key", PlistValue(PlistInteger::from_unsigned(7)));
    PlistDictionary create;
    create.insert("createListener", PlistValue(std::move(inner)));
    PlistDictionary request;
    request.insert("_0", PlistValue(std::move(create)));
    PlistDictionary plaintext;
    plaintext.insert("request", PlistValue(std::move(request)));
    return plaintext;
}

// Taking the callable by value keeps its closure alive for the whole call. The coroutine made by
// body() reads its captures through that closure, so a temporary that died earlier would leave it
// with dangling references.
void run(std::function<asio::awaitable<void>()> body) { veltrani::testing::run(body(), std::chrono::seconds(60)); }

struct Fixture {
    // Not owned: the client holds the socket, and this pointer is for arranging and inspecting it
    // while the client lives.
    RecordingSocket* socket = nullptr;
    std::unique_ptr<RemotePairingClient> client;

    explicit Fixture(const Bytes& session_key) {
        auto s = std::make_unique<RecordingSocket>();
        // Must be read before the move below, which leaves s null.
        socket = s.get();
        client = std::make_unique<RemotePairingClient>(std::move(s), "veltrani-gps");
        // An empty key means that the client keeps the state its constructor gave it, which
        // FreshClientState inspects.
        if (!session_key.empty()) {
            client->set_session_key(SecretBytes(session_key));
            // Setting the session key comes first, as the channel keys are computed from it.
            client->derive_keys_from_session();
        }
    }
    // The device's side: opens each request with the client key and answers
    // with `reply_json` sealed by `reply_key` under the request's nonce.
    void answer_with(std::string reply_json, std::string nonce_hex, const SecretBytes* reply_key, std::string* seen) {
        // Both keys are copied as hex when the hook is armed, so keys derived later would not
        // reach it. It also means reply_key need only be valid during this call.
        const std::string client_key = to_hex(client->client_key().span());
        const std::string key = to_hex((reply_key ? *reply_key : client->server_key()).span());
        // The strings are captured by value, but seen is a bare pointer, so the caller's string
        // must outlive the hook.
        socket->on_encrypted = [=, this](const Bytes& ciphertext) {
            int status = -1;
            const std::string plain =
                oracle("open " + client_key + " " + nonce_hex + " " + to_hex(ciphertext), &status);
            // A failed assertion leaves only this hook. No reply is queued then, and the exchange
            // goes on to fail with the socket's end-of-file error.
            ASSERT_EQ(status, 0) << "the request did not open with the client key and nonce " << nonce_hex;
            if (seen) *seen = text_of_hex(plain);
            // Request and reply share one nonce. That does not repeat a key and nonce pair,
            // because each direction has its own key.
            const std::string sealed = oracle("seal " + key + " " + nonce_hex + " '" + hex_of(reply_json) + "'");
            socket->replies.push_back(encrypted_envelope(from_hex(sealed)));
        };
    }
};

// 32 bytes and not all zero, so the derived keys differ from the ones a fresh client starts with.
const Bytes kSessionKey = from_hex("8f1d0c2b3a495867768594a3b2c1d0efe0f1d2c3b4a5968778695a4b3c2d1e0f");

TEST(RemotePairingClient, FreshClientState) {
    Fixture f({});
    // A client without a session key already has channel keys, namely those derived from 32 zero
    // bytes.
    const auto expected = derive_channel_keys(Bytes(32, 0));
    EXPECT_EQ(f.client->session_key().bytes(), Bytes(32, 0));
    EXPECT_EQ(f.client->client_key(), expected.client_key);
    EXPECT_EQ(f.client->server_key(), expected.server_key);
    EXPECT_EQ(f.client->send_sequence_number(), 0u);
    EXPECT_EQ(f.client->nonce_counter(), 0u);
    EXPECT_FALSE(f.client->peer_info());
    EXPECT_EQ(f.client->host_name(), "veltrani-gps");
    EXPECT_TRUE(f.client->usable());
}

TEST(RemotePairingClient, ExchangesRoundTripWithAnIndependentPeer) {
    Fixture f(kSessionKey);
    run([&]() -> asio::awaitable<void> {
        PlistDictionary data;
        data.insert("kind", PlistValue("verifyManualPairing"));
        // These two plain sends use up sequence numbers 0 and 1 but no nonce. The encrypted
        // request below therefore goes out as number 2 under nonce 0, which shows that the
        // counters are separate.
        EXPECT_TRUE((co_await f.client->send_pairing_data(data)).ok());
        EXPECT_TRUE((co_await f.client->send_pairing_data(data)).ok());

        std::string seen;
        f.answer_with(R"({"response":{"_1":{"createListener":{"port":49152}}}})", "000000000000000000000000", nullptr,
                      &seen);
        auto answer = co_await f.client->encrypted_exchange(listener_request());
        EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().debug_string());
        // The ASSERT macros use a plain return, which a coroutine does not allow, so the test
        // checks with EXPECT and leaves by co_return.
        if (!answer.ok()) co_return;
        EXPECT_EQ(seen, R"({"request":{"_0":{"createListener":{"key":7,"transportProtocolType":"quic"}}}})");
        // The exchange returns the value under response._1, so createListener is at the top of the
        // answer.
        EXPECT_EQ(answer->get("createListener")->as_dict()->get_uint("port"), 49152u);
        EXPECT_EQ(f.socket->sent.back().sequence_number, 2u);
        EXPECT_EQ(f.client->send_sequence_number(), 3u);
        EXPECT_EQ(f.client->nonce_counter(), 1u);

        // The next exchange moves on to the nonce 01 00 ... 00.
        f.answer_with(R"({"response":{"_1":"done"}} )", "010000000000000000000000", nullptr, &seen);
        // This reply is a bare string instead of a dictionary, and its text ends in a space after
        // the last brace, which must still parse.
        auto second = co_await f.client->encrypted_exchange(listener_request());
        EXPECT_TRUE(second.ok());
        if (second.ok()) {
            EXPECT_EQ(*second, PlistValue("done"));
        }
        EXPECT_EQ(f.client->send_sequence_number(), 4u);
        EXPECT_EQ(f.client->nonce_counter(), 2u);
    });
    // Two plain and two encrypted sends. This has to be an ASSERT, since the lines below index
    // into the vector.
    ASSERT_EQ(f.socket->sent.size(), 4u);
    // The pairing-data event shape.
    const auto& ev = f.socket->sent[0].event;
    ASSERT_TRUE(ev.get_dict("event"));
    const auto* zero = ev.get_dict("event")->get_dict("_0");
    ASSERT_TRUE(zero && zero->get_dict("pairingData"));
    EXPECT_EQ(*zero->get_dict("pairingData")->get_dict("_0")->get_string("kind"), "verifyManualPairing");
    EXPECT_EQ(f.socket->sent[0].sequence_number, 0u);
    EXPECT_EQ(f.socket->sent[1].sequence_number, 1u);
}

TEST(RemotePairingClient, FailedSendsLeaveTheSequenceNumber) {
    Fixture f(kSessionKey);
    run([&]() -> asio::awaitable<void> {
        f.socket->fail_sends = true;
        auto r = co_await f.client->send_pairing_data(PlistDictionary{});
        EXPECT_TRUE(!r.ok() && r.error().is(DeviceErrorKind::Socket));
        // The number moves on only after a send succeeds, so the retry below goes out as 0 again.
        EXPECT_EQ(f.client->send_sequence_number(), 0u);
        // A failed plain send uses no nonce and leaves the client usable, unlike the failed
        // encrypted send in ReplyFailures.
        EXPECT_TRUE(f.client->usable());
        f.socket->fail_sends = false;
        EXPECT_TRUE((co_await f.client->send_pairing_data(PlistDictionary{})).ok());
        EXPECT_EQ(f.socket->sent.back().sequence_number, 0u);
        EXPECT_EQ(f.client->send_sequence_number(), 1u);
    });
}

TEST(RemotePairingClient, ReplyFailures) {
    struct Case {
        const char* name;
        // Runs after the keys are derived and before the exchange.
        std::function<void(Fixture&)> arrange;
        DeviceErrorKind kind;
        std::string text;  // empty: not checked
        // 1 where the reply opened, even if its content was then refused, and 0 where no reply
        // opened.
        std::uint64_t nonce_after;
        // False in the cases where the nonce was used for a request but no reply opened under it.
        // A reply that opens with bad content leaves the client usable.
        bool usable_after;
    } cases[] = {
        {"reply sealed with the client key",
         [](Fixture& f) {
             // The client opens replies with the server key, so a reply sealed with its own key
             // fails authentication.
             f.answer_with(R"({"response":{"_1":1}})", std::string(24, '0'), &f.client->client_key(), nullptr);
         },
         DeviceErrorKind::RemotePairing, "Chacha encryption error", 0, false},
        {"plaintext {}", [](Fixture& f) { f.answer_with("{}", std::string(24, '0'), nullptr, nullptr); },
         DeviceErrorKind::UnexpectedResponse, "missing response._1 in encrypted response", 1, true},
        {"response without _1",
         [](Fixture& f) { f.answer_with(R"({"response":{"_0":1}})", std::string(24, '0'), nullptr, nullptr); },
         DeviceErrorKind::UnexpectedResponse, "missing response._1 in encrypted response", 1, true},
        {"plaintext not JSON", [](Fixture& f) { f.answer_with("{} x", std::string(24, '0'), nullptr, nullptr); },
         DeviceErrorKind::InternalError, "", 1, true},
        {"plaintext holding null",
         [](Fixture& f) { f.answer_with(R"({"response":{"_1":null}})", std::string(24, '0'), nullptr, nullptr); },
         DeviceErrorKind::InternalError, "", 1, true},
        {"plain reply to an encrypted request",
         [](Fixture& f) {
             f.socket->on_encrypted = [&f](const Bytes&) {
                 f.socket->replies.push_back(PlistValue(PlistDictionary{{"a", 1}}));
             };
         },
         DeviceErrorKind::UnexpectedResponse, "missing encrypted data in streamEncrypted response", 0, false},
        {"encrypted data that is not base64",
         [](Fixture& f) {
             f.socket->on_encrypted = [&f](const Bytes&) {
                 // Starts from a well-formed envelope and swaps only the innermost text, so the
                 // base64 check is what fails: "QQ" lacks its padding.
                 PlistValue env = encrypted_envelope({1, 2, 3});
                 env.as_dict()
                     ->get("message")
                     ->as_dict()
                     ->get("streamEncrypted")
                     ->as_dict()
                     ->insert("_0", PlistValue("QQ"));
                 f.socket->replies.push_back(std::move(env));
             };
         },
         DeviceErrorKind::UnexpectedResponse, "missing encrypted data in streamEncrypted response", 0, false},
        {"channel closes before the reply", [](Fixture&) {}, DeviceErrorKind::Socket, "", 0, false},
        {"send fails", [](Fixture& f) { f.socket->fail_sends = true; }, DeviceErrorKind::Socket, "", 0, false},
    };
    for (const auto& c : cases) {
        // Each case gets a new client, because several of them leave theirs unusable.
        Fixture f(kSessionKey);
        c.arrange(f);
        run([&]() -> asio::awaitable<void> {
            auto r = co_await f.client->encrypted_exchange(listener_request());
            EXPECT_FALSE(r.ok()) << c.name;
            if (r.ok()) co_return;
            EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().debug_string();
            if (!c.text.empty()) {
                EXPECT_NE(r.error().to_string().find(c.text), std::string::npos)
                    << c.name << ": " << r.error().to_string();
            }
        });
        EXPECT_EQ(f.client->nonce_counter(), c.nonce_after) << c.name;
        EXPECT_EQ(f.client->usable(), c.usable_after) << c.name;
        // Two cases end in a Socket error, so the kind alone is not enough. With a closed channel
        // the request did go out and the number is 1, while a failed send leaves it at 0.
        EXPECT_EQ(f.client->send_sequence_number(), c.kind == DeviceErrorKind::Socket && f.socket->fail_sends ? 0u : 1u)
            << c.name;
    }
}

TEST(RemotePairingClient, SpentNonceBlocksEverySend) {
    Fixture f(kSessionKey);
    run([&]() -> asio::awaitable<void> {
        // The request is sent under nonce 0 and the counter stays there, so another request would
        // encrypt under the same key and nonce.
        auto first = co_await f.client->encrypted_exchange(listener_request());  // no reply: the channel ends
        EXPECT_FALSE(first.ok());
        const std::size_t sent = f.socket->sent.size();
        auto again = co_await f.client->encrypted_exchange(listener_request());
        EXPECT_TRUE(!again.ok() && again.error().is(DeviceErrorKind::InternalError));
        // Plain sends use no nonce, but they are refused as well once the client is unusable.
        auto plain = co_await f.client->send_pairing_data(PlistDictionary{});
        EXPECT_TRUE(!plain.ok() && plain.error().is(DeviceErrorKind::InternalError));
        EXPECT_EQ(f.socket->sent.size(), sent);
    });
}

TEST(RemotePairingClient, RequestWithoutJsonFormSendsNothing) {
    Fixture f(kSessionKey);
    run([&]() -> asio::awaitable<void> {
        PlistDictionary request;
        // Raw bytes have no JSON form, so the call fails before anything is encrypted. The nonce
        // is not used up and the client stays usable.
        request.insert("blob", PlistValue(Bytes{1, 2}));
        auto r = co_await f.client->encrypted_exchange(request);
        EXPECT_TRUE(!r.ok() && r.error().is(DeviceErrorKind::Json));
    });
    EXPECT_TRUE(f.socket->sent.empty());
    EXPECT_TRUE(f.client->usable());
    EXPECT_EQ(f.client->send_sequence_number(), 0u);
}

TEST(JsonValue, ConversionsBothWays) {
    // The large number is 2^64 - 1, which neither a signed 64-bit integer nor a double holds
    // exactly. It must come through both conversions unchanged.
    auto parsed = json::parse(R"({"b":[1,-2,2.5,true,"t"],"a":{"x":18446744073709551615}})");
    ASSERT_TRUE(parsed.ok());
    auto plist = json_to_plist(*parsed);
    ASSERT_TRUE(plist.ok());
    // "b" comes first in the text, but entry 0 is "a": the keys end up sorted.
    EXPECT_EQ(plist->as_dict()->entry(0).key, "a");
    EXPECT_EQ(plist->get("a")->as_dict()->get_uint("x"), 18446744073709551615ull);
    EXPECT_EQ((*plist->get("b")->as_array())[1], PlistValue(-2));
    EXPECT_EQ((*plist->get("b")->as_array())[2], PlistValue(2.5));
    auto back = plist_to_json(*plist);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(json::to_json(*back), R"({"a":{"x":18446744073709551615},"b":[1,-2,2.5,true,"t"]})");
    // One null inside an array is enough to refuse the whole conversion, as a plist has no null.
    EXPECT_FALSE(json_to_plist(*json::parse("[1,null]")).ok());
    EXPECT_FALSE(plist_to_json(PlistValue(PlistDate::from_unix_seconds(1))).ok());
    // JSON has no way to write NaN, so it is refused just as the date above is.
    EXPECT_FALSE(plist_to_json(PlistValue(std::nan(""))).ok());
}

}  // namespace
}  // namespace handlet
