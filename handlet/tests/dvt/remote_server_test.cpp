/*
 * Exercises the DVT client side over an in-memory duplex stream, with a scripted coroutine playing
 * the phone at the other end. A test passes run() two coroutines that share one io_context: the
 * peer script sends and answers wire messages, while the body starts the reader and makes client
 * calls. Results that the peer collects in captured variables are checked after run() returns. The
 * fixture also installs a memory log sink, so refusals and reader exits that give the caller no
 * error can be counted by their text.
 */
#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>

#include "duplex_stream.hpp"
#include "fake_instruments.hpp"
#include "handlet/dvt/channel.hpp"
#include "handlet/dvt/remote_server.hpp"
#include "keyed_archive/keyed_archive.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/log.hpp"

using namespace handlet;
using namespace dvt_test;
using namespace asio::experimental::awaitable_operators;
namespace vlog = veltrani::log;

namespace {

// Returns -1.0 when the bytes do not decode or hold no real number. Only a decoding failure is
// recorded here, so a value of the wrong type has to be caught by the caller's comparison, and
// -1.0 is useless as a test coordinate.
double archived_real(const AuxValue& v) {
    auto decoded = keyed_archive::decode_keyed_archive(v.bytes);
    EXPECT_TRUE(decoded);
    return decoded && decoded->as_real() ? *decoded->as_real() : -1.0;
}

// Counts events, not occurrences: the comparison adds 0 or 1 for each event. Matching is by
// substring, so a short text also counts longer messages that contain it.
std::size_t count_logs(const vlog::MemorySink& sink, std::string_view part) {
    std::size_t n = 0;
    for (const auto& e : sink.events()) n += e.message.find(part) != std::string::npos;
    return n;
}

// Braced temporaries stay out of co_await expressions: g++ 12 destroys them
// twice there (and refuses initializer lists).
std::vector<AuxValue> one(AuxValue v) {
    std::vector<AuxValue> out;
    out.push_back(std::move(v));
    return out;
}

// Builds the two arguments of a channel request with the code as U32. Negative codes therefore
// travel as their two's complement: 0xFFFFFFFF stands for -1.
std::vector<AuxValue> req(std::uint32_t code, std::string id) {
    return std::vector<AuxValue>{AuxValue::u32_value(code), AuxValue::string(std::move(id))};
}

// Same pair with an I64 code, the argument type that the reader does not accept in a channel
// request.
std::vector<AuxValue> req_i64(std::int64_t code, std::string id) {
    return std::vector<AuxValue>{AuxValue::i64_value(code), AuxValue::string(std::move(id))};
}

// Suspends only the calling coroutine. The reader and the peer keep running on the shared context
// meanwhile, which a blocking sleep would prevent.
asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

class RemoteServerTest : public ::testing::Test {
protected:
    // One end of the pair goes to the phone. The other waits in client_end until the body moves it
    // into spawn_dvt_reader, so a test can start only one server.
    void SetUp() override {
        sink = std::make_shared<vlog::MemorySink>();
        vlog::set_sink(sink);
        auto [a, b] = make_duplex();
        client_end = std::move(a);
        phone.emplace(std::move(b));
    }
    // Takes this test's sink out again, so that later code does not log into it.
    void TearDown() override { vlog::set_sink(nullptr); }

    // Runs the phone's script beside the test body; both share the context.
    template <class Peer, class Body>
    void run(Peer& peer, Body& body) {
        // The peer is detached: run() ends with the body and does not wait for the script to
        // finish. Both callables are taken by reference because a lambda coroutine reaches its
        // captures through the closure object, which must outlive the suspended coroutine; a
        // temporary lambda would leave it dangling.
        asio::co_spawn(ctx, peer(), asio::detached);
        // A failed ASSERT returns from run() only. The calling test goes on to its own checks even
        // after a timeout.
        ASSERT_TRUE(veltrani::testing::run_until_done(ctx, body(), std::chrono::seconds(10)))
            << "the test body did not finish in time";
    }

    asio::io_context ctx;
    std::shared_ptr<vlog::MemorySink> sink;
    std::unique_ptr<MemoryStream> client_end;
    std::optional<FakeInstruments> phone;
};

}  // namespace

TEST_F(RemoteServerTest, LocationSimulationOpensAndCoordinatesArriveExactly) {
    std::vector<WireMessage> seen;
    auto peer = [&]() -> asio::awaitable<void> {
        co_await phone->send_capabilities();
        // Records each request before answering it, and stops when next() yields nothing.
        while (auto m = co_await phone->next()) {
            seen.push_back(*m);
            co_await phone->reply(*m);
        }
    };
    // Sixteen significant digits in the latitude show up any detour through float or shortened
    // decimal text, which would change the low bits.
    const double lat = 48.85661400000001, lon = -122.03118;
    auto body = [&]() -> asio::awaitable<void> {
        // The server must live as long as the calls made on it: letting it go out of scope ends
        // the reader and releases the stream.
        RemoteServer server = spawn_dvt_reader(co_await asio::this_coro::executor, std::move(client_end));
        auto client = co_await open_location_simulation(server);
        EXPECT_TRUE(client) << client.error().debug_string();
        // ASSERT macros contain a plain return, which a coroutine does not allow, so the bodies
        // pair EXPECT with an explicit co_return.
        if (!client) co_return;
        // Code 0 is the control channel, so the first channel opened gets 1.
        EXPECT_EQ(client->channel.code, 1);
        auto caps = server.state()->remote_capabilities();
        EXPECT_TRUE(caps && caps->get_uint("com.apple.instruments.server.services.LocationSimulation") == 1u);

        auto set = co_await simulate_location(*client, lat, lon);
        EXPECT_TRUE(set) << set.error().debug_string();
        auto stop = co_await stop_location_simulation(*client);
        EXPECT_TRUE(stop) << stop.error().debug_string();
        // Latitude 91 and longitude 200 lie outside the geographic ranges. The client neither
        // rejects nor clamps them; the values are checked on the wire below.
        auto extreme = co_await simulate_location(*client, 91.0, 200.0);
        EXPECT_TRUE(extreme);
    };
    run(peer, body);

    // Opening, set, stop and the out-of-range set, in that order. Their identifiers run from 1 to
    // 4 across both channels, so the counter belongs to the connection and not to a channel.
    ASSERT_EQ(seen.size(), 4u);
    const WireMessage& request = seen[0];
    EXPECT_EQ(request.header.identifier, 1u);
    EXPECT_EQ(request.header.channel, 0);
    EXPECT_TRUE(request.header.expects_reply);
    EXPECT_EQ(request.selector(), "_requestChannelWithCode:identifier:");
    ASSERT_TRUE(request.message.aux);
    ASSERT_EQ(request.message.aux->values.size(), 2u);
    EXPECT_EQ(request.message.aux->values[0], AuxValue::u32_value(1));
    EXPECT_EQ(*aux_value_text(request.message.aux->values[1]), "com.apple.instruments.server.services.LocationSimulation");

    const WireMessage& set = seen[1];
    EXPECT_EQ(set.header.identifier, 2u);
    EXPECT_EQ(set.header.channel, 1);
    EXPECT_EQ(set.header.conversation_index, 0u);
    EXPECT_TRUE(set.header.expects_reply);
    EXPECT_EQ(set.message.payload_header.msg_type, 2);
    EXPECT_EQ(set.selector(), "simulateLocationWithLatitude:longitude:");
    ASSERT_TRUE(set.message.aux);
    ASSERT_EQ(set.message.aux->values.size(), 2u);
    double got_lat = archived_real(set.message.aux->values[0]);
    double got_lon = archived_real(set.message.aux->values[1]);
    // Compares the bit patterns, with no tolerance. The -1.0 fallback of archived_real fails here
    // too.
    EXPECT_EQ(std::memcmp(&got_lat, &lat, sizeof lat), 0) << got_lat;
    EXPECT_EQ(std::memcmp(&got_lon, &lon, sizeof lon), 0) << got_lon;
    ASSERT_TRUE(seen[3].message.aux);
    EXPECT_EQ(seen[3].header.identifier, 4u);
    EXPECT_EQ(archived_real(seen[3].message.aux->values[0]), 91.0);
    EXPECT_EQ(archived_real(seen[3].message.aux->values[1]), 200.0);

    const WireMessage& stop = seen[2];
    EXPECT_EQ(stop.header.identifier, 3u);
    EXPECT_EQ(stop.selector(), "stopLocationSimulation");
    // A call without arguments carries no aux block at all, not even an empty one: the total
    // length equals the archived selector alone.
    EXPECT_EQ(stop.message.payload_header.aux_length, 0u);
    EXPECT_EQ(stop.message.payload_header.total_length, archived("stopLocationSimulation").size());
    EXPECT_FALSE(stop.message.aux);
}

// The two sides see a channel under opposite signs: code 5 requested by the phone is stored here
// as -5. The script mixes one valid request with colliding and badly typed ones, then cancels in
// three ways.
TEST_F(RemoteServerTest, ChannelsThePhoneOpensAndCancels) {
    std::vector<WireMessage> acks;
    auto peer = [&]() -> asio::awaitable<void> {
        co_await phone->send_capabilities();
        // Our channel 1 first, so that a request colliding with it can be refused.
        auto request = co_await phone->next();
        if (!request) co_return;
        co_await phone->reply(*request);

        co_await phone->notify(0, PlistValue("_requestChannelWithCode:identifier:"), req(5, std::string("x")));
        // Negating 0 gives 0 again, the control channel, so this is refused. The next request
        // reads as -1 and negates to 1, the channel opened above, and is refused as well.
        co_await phone->notify(0, PlistValue("_requestChannelWithCode:identifier:"), req(0, std::string("zero")));
        co_await phone->notify(0, PlistValue("_requestChannelWithCode:identifier:"), req(0xFFFFFFFFu, std::string("takeover")));
        co_await phone->notify(0, PlistValue("_requestChannelWithCode:identifier:"),
                               req_i64(6, std::string("i64")));
        co_await phone->notify(5, PlistValue("on five"));  // wire 5, index 0: our code -5
        // A cancellation takes the code as it stands, without the negation applied to requests.
        // This one names 5, not -5.
        co_await phone->notify(0, PlistValue("_channelCanceled:"), one(AuxValue::u32_value(5)));
        co_await phone->notify(0, PlistValue("_channelCanceled:"), one(AuxValue::u32_value(0x80000000u)));
        co_await phone->notify(0, PlistValue("marker"));
        while (auto m = co_await phone->next()) acks.push_back(*m);
    };
    auto body = [&]() -> asio::awaitable<void> {
        RemoteServer server = spawn_dvt_reader(co_await asio::this_coro::executor, std::move(client_end));
        auto client = co_await open_location_simulation(server);
        EXPECT_TRUE(client);
        auto& state = *server.state();
        // Drain channel 0 up to the marker: everything before it has been handled.
        std::vector<std::string> control;
        for (;;) {
            auto m = co_await read_dvt_channel_message(control_channel(server));
            if (!m) break;
            std::string s = m->data && m->data->as_string() ? *m->data->as_string() : "";
            if (s == "marker") break;
            control.push_back(s);
        }
        // Only the I64 request falls through to the queue (the capabilities were taken by the opening).
        EXPECT_EQ(control, std::vector<std::string>{"_requestChannelWithCode:identifier:"});

        auto five = state.channel_info(-5);
        EXPECT_TRUE(five && five->identifier == "x" && five->remote);
        const DvtChannel minus_five{server.state(), -5};  // named: see one()
        // The message was queued under -5 when it arrived, long before this read.
        auto on_five = co_await read_dvt_channel_message(minus_five);
        EXPECT_TRUE(on_five && *on_five->data == PlistValue("on five"));
        // Code 0 and our own code 1 stay ours.
        EXPECT_EQ(state.channel_info(0)->identifier, "ctrl");
        EXPECT_FALSE(state.channel_info(1)->remote);
        // Cancelling code 5 leaves -5 alone; a U32 of 2^31 is no channel code.
        EXPECT_TRUE(state.queue_for(-5));
        // The body can drive the phone directly because both run on the same context. Unlike a
        // request, a cancellation may carry an I64, and -5 names the stored channel itself.
        co_await phone->notify(0, PlistValue("_channelCanceled:"), one(AuxValue::i64_value(-5)));
        co_await phone->notify(-5, PlistValue("late"));
        co_await phone->notify(0, PlistValue("marker"));
        // Waiting for the marker lets the reader work through the cancellation before the lookups
        // below.
        auto marker = co_await read_dvt_channel_message(control_channel(server));
        EXPECT_TRUE(marker);
        EXPECT_FALSE(state.queue_for(-5));
        EXPECT_FALSE(state.channel_info(-5));
        // Reading a cancelled channel fails instead of waiting for a message that cannot come.
        auto gone = co_await read_dvt_channel_message(minus_five);
        EXPECT_FALSE(gone);
        if (!gone) {
            // The error text shows 5 for our code -5.
            EXPECT_EQ(gone.error().to_string(), "unknown channel: 5");
        }
        // run() stops once the body is done, so this pause gives the peer time to collect the
        // acknowledgement, and any surplus one that would break the count.
        co_await sleep_ms(20);
    };
    run(peer, body);

    // Exactly one acknowledgement: for code 5, on channel 0, index + 1, no payload.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].header.channel, 0);
    EXPECT_EQ(acks[0].header.conversation_index, 1u);
    EXPECT_FALSE(acks[0].header.expects_reply);
    EXPECT_EQ(acks[0].header.length, 16u);
    EXPECT_EQ(acks[0].message.payload_header.msg_type, 0);
    // One refusal for code 0 and one for 0xFFFFFFFF. The I64 request is logged separately and is
    // not counted as refused.
    EXPECT_EQ(count_logs(*sink, "Refusing incoming channel request"), 2u);
    EXPECT_EQ(count_logs(*sink, "Incoming channel request aux[0] is not U32"), 1u);
    EXPECT_EQ(count_logs(*sink, "Failed to decode incoming channel cancellation: "), 1u);
    EXPECT_EQ(count_logs(*sink, "Received message for unknown channel: 5"), 1u);
}

// A code the phone asks for before we open that code ourselves must not give
// it a share of our channel: every code make_channel may hand out is refused.
TEST_F(RemoteServerTest, PhoneCannotClaimACodeWeHandOutLater) {
    std::vector<WireMessage> acks;
    auto peer = [&]() -> asio::awaitable<void> {
        co_await phone->send_capabilities();
        // 0xFFFFFFFE reads as -2 and negates to 2, the second code we hand out. 0x80000001 on the
        // next line reads as -2147483647 and negates to 0x7FFFFFFF, the largest positive code.
        // Only 7, stored as -7, stays clear of our range.
        co_await phone->notify(0, PlistValue("_requestChannelWithCode:identifier:"), req(0xFFFFFFFEu, std::string("two")));
        co_await phone->notify(0, PlistValue("_requestChannelWithCode:identifier:"), req(0x80000001u, std::string("max")));
        co_await phone->notify(0, PlistValue("_requestChannelWithCode:identifier:"), req(7, std::string("seven")));
        co_await phone->notify(-2, PlistValue("meant for the phone's channel"));  // lands on code 2
        co_await phone->notify(0, PlistValue("marker"));
        while (auto m = co_await phone->next()) {
            // Index 1 on channel 0 marks the client's acknowledgement of a phone request.
            // Everything else is a client request and needs a reply, or make_channel would wait
            // for ever.
            if (m->header.channel == 0 && m->header.conversation_index == 1) {
                acks.push_back(*m);
                continue;
            }
            co_await phone->reply(*m);
        }
    };
    auto body = [&]() -> asio::awaitable<void> {
        RemoteServer server = spawn_dvt_reader(co_await asio::this_coro::executor, std::move(client_end));
        // Reads up to the marker, so all the phone's requests are settled before we open channels
        // of our own.
        for (;;) {
            auto m = co_await read_dvt_channel_message(control_channel(server));
            if (!m || (m->data && m->data->as_string() && *m->data->as_string() == "marker")) break;
        }
        auto& state = *server.state();
        EXPECT_FALSE(state.channel_info(2));
        EXPECT_FALSE(state.channel_info(0x7FFFFFFF));
        EXPECT_TRUE(state.channel_info(-7) && state.channel_info(-7)->remote);

        auto first = co_await make_channel(server, std::string("one"));
        // The second opening gets code 2, the very one the phone asked for under the same name.
        auto second = co_await make_channel(server, std::string("two"));
        EXPECT_TRUE(first && second);
        if (!second) co_return;
        EXPECT_EQ(second->code, 2);
        EXPECT_FALSE(state.channel_info(2)->remote);
        // Nothing the phone sent before we opened code 2 waits in its queue.
        auto stray = co_await veltrani::async::with_time_limit(std::chrono::milliseconds(100),
                                                               read_dvt_channel_message(*second), DeviceError::timeout());
        EXPECT_FALSE(stray) << "our channel read a message the phone sent before we opened it";
    };
    run(peer, body);

    ASSERT_EQ(acks.size(), 1u);  // code -7 only
    EXPECT_EQ(count_logs(*sink, "Refusing incoming channel request"), 2u);
}

// Replies must be matched to their call by more than the channel: the peer sends the first call's
// answer while the second call is waiting on the same channel.
TEST_F(RemoteServerTest, AnAbandonedCallsLateReplyNeverAnswersTheNextCall) {
    bool real_reply_sent = false;
    auto peer = [&]() -> asio::awaitable<void> {
        co_await phone->send_capabilities();
        auto request = co_await phone->next();
        if (!request) co_return;
        co_await phone->reply(*request);
        auto first = co_await phone->next();  // never answered in time
        if (!first) co_return;
        auto second = co_await phone->next();
        if (!second) co_return;
        // The late reply of the first call, a stray message, then the real answer.
        co_await phone->reply(*first);
        co_await phone->notify(1, PlistValue("stray"));
        // The gap leaves the second call time to finish wrongly. Had it accepted the late reply or
        // the stray message, it would return while the flag is still false.
        co_await sleep_ms(30);
        // Set before the reply is sent, so the flag is already true when a correct second call
        // resumes.
        real_reply_sent = true;
        co_await phone->reply(*second);
        while (co_await phone->next()) {
        }
    };
    auto body = [&]() -> asio::awaitable<void> {
        RemoteServer server = spawn_dvt_reader(co_await asio::this_coro::executor, std::move(client_end));
        auto client = co_await open_location_simulation(server);
        EXPECT_TRUE(client);
        if (!client) co_return;
        // The caller's time limit ends the first call.
        auto timed = co_await veltrani::async::with_time_limit(std::chrono::milliseconds(50),
                                                               simulate_location(*client, 1.0, 2.0), DeviceError::timeout());
        EXPECT_FALSE(timed);
        if (!timed) {
            EXPECT_EQ(timed.error().kind(), DeviceErrorKind::Timeout);
        }

        auto second = co_await simulate_location(*client, 3.0, 4.0);
        EXPECT_TRUE(second);
        EXPECT_TRUE(real_reply_sent) << "the second call took another message as its answer";
    };
    run(peer, body);
    // One log line for the call that timed out, and none for the second, whose waiter was still
    // there.
    EXPECT_EQ(count_logs(*sink, "Reply waiter dropped before correlated reply was delivered"), 1u);
}

TEST_F(RemoteServerTest, ChannelReplyCarryingDataIsRefused) {
    auto peer = [&]() -> asio::awaitable<void> {
        co_await phone->send_capabilities();
        auto request = co_await phone->next();
        if (!request) co_return;
        // Elsewhere the reply to an opening has no payload. Here it carries an object, which makes
        // the opening fail although the identifier matches.
        co_await phone->reply(*request, PlistValue(""));
        while (co_await phone->next()) {
        }
    };
    auto body = [&]() -> asio::awaitable<void> {
        RemoteServer server = spawn_dvt_reader(co_await asio::this_coro::executor, std::move(client_end));
        auto client = co_await open_location_simulation(server);
        EXPECT_FALSE(client);
        if (!client) {
            // The caller gets a fixed text; the details of the payload go only to the log line
            // counted below.
            EXPECT_EQ(client.error().to_string(), "unexpected response from device: unexpected response");
        }
    };
    run(peer, body);
    EXPECT_EQ(count_logs(*sink, "make_channel: unexpected reply payload: "), 1u);
}

TEST_F(RemoteServerTest, FragmentedMessagesAndTheQueueBound) {
    auto peer = [&]() -> asio::awaitable<void> {
        // One message in three fragments on channel 0.
        Chunk whole = encode_dvt_message(make_message(77, 0, 0, PlistValue("fragmented"),
                                                      one(AuxValue::string("argument"))));
        // The first 32 bytes are the message header, which every fragment repeats. Only what
        // follows is divided.
        Chunk payload(whole.begin() + 32, whole.end());
        // Copies the original header and patches the fragment index at byte 8, the fragment count
        // at byte 10 and the length at bytes 12 to 15. Writing just the low byte of the index is
        // enough for 0 to 2.
        auto frag = [&](std::uint16_t id, Chunk part, std::uint32_t length) {
            Chunk f(whole.begin(), whole.begin() + 32);
            f[8] = static_cast<std::uint8_t>(id);
            f[10] = 3;
            std::memcpy(&f[12], &length, 4);
            f.insert(f.end(), part.begin(), part.end());
            return f;
        };
        std::size_t half = payload.size() / 2;
        // The first fragment is a bare header announcing the full payload length; the other two
        // announce their own share. With an odd payload of 101 bytes, half is 50 and the last
        // fragment takes 51.
        Chunk wire = frag(0, {}, static_cast<std::uint32_t>(payload.size()));
        // From here on this local hides the helper one(), which is why the message is built before
        // it.
        Chunk one = frag(1, Chunk(payload.begin(), payload.begin() + half), static_cast<std::uint32_t>(half));
        Chunk two = frag(2, Chunk(payload.begin() + half, payload.end()), static_cast<std::uint32_t>(payload.size() - half));
        wire.insert(wire.end(), one.begin(), one.end());
        wire.insert(wire.end(), two.begin(), two.end());
        // All three fragments leave in a single send, so the reader has to find their borders from
        // the lengths and not from the reads.
        co_await phone->send(wire);
        // Once it was taken, more unread notifications than a queue keeps.
        auto request = co_await phone->next();
        if (!request) co_return;
        // The body is suspended in make_channel and nobody reads channel 0, so these pile up in
        // its queue.
        for (int i = 0; i < 300; ++i) co_await phone->notify(0, PlistValue(std::to_string(i)));
        co_await phone->reply(*request);
        while (co_await phone->next()) {
        }
    };
    auto body = [&]() -> asio::awaitable<void> {
        RemoteServer server = spawn_dvt_reader(co_await asio::this_coro::executor, std::move(client_end));
        // This peer sends no capabilities, so the reassembled message is the first on the control
        // channel.
        auto first = co_await read_dvt_channel_message(control_channel(server));
        EXPECT_TRUE(first);
        if (!first) co_return;
        EXPECT_EQ(*first->data, PlistValue("fragmented"));
        EXPECT_EQ(first->aux->values, one(AuxValue::string("argument")));
        // The reply to the channel request comes after all 300: by then they are queued.
        auto channel = co_await make_channel(server, "com.example.service");
        EXPECT_TRUE(channel);
        auto queue = server.state()->queue_for(0);
        // Can only hold while the bound is at most 300, the number of notifications sent.
        EXPECT_EQ(queue->size(), kMaxQueuedDvtMessages);
        auto oldest = queue->pop();
        // A full queue drops its oldest entries and keeps the newest. With a bound of 100, for
        // example, 0 to 199 would be gone and 200 would come out first.
        EXPECT_TRUE(oldest && *oldest->data == PlistValue(std::to_string(300 - kMaxQueuedDvtMessages)));
    };
    run(peer, body);
}

TEST_F(RemoteServerTest, ConnectionClosingEndsReadsAndWaitingCalls) {
    auto peer = [&]() -> asio::awaitable<void> {
        co_await phone->send_capabilities();
        co_await phone->notify(0, PlistValue("kept"));
        auto request = co_await phone->next();  // a channel request that is never answered
        // Closing only after the request has arrived ensures that the call is already waiting for
        // its reply when the connection ends.
        if (request) phone->close();
    };
    auto body = [&]() -> asio::awaitable<void> {
        RemoteServer server = spawn_dvt_reader(co_await asio::this_coro::executor, std::move(client_end));
        auto channel = co_await make_channel(server, "com.example.never");
        EXPECT_FALSE(channel);
        if (!channel) {
            EXPECT_EQ(channel.error().to_string(), "device socket io failed");
            // The general text hides the cause; the wrapped I/O error carries the kind and the
            // message that tell a closed connection from other socket failures.
            const IoError* io = channel.error().io_error();
            EXPECT_TRUE(io && io->kind == IoErrorKind::BrokenPipe && io->message == "remote server connection closed");
        }
        EXPECT_TRUE(server.state()->closed.load());
        // Messages queued before the end are still handed out; then the end shows.
        auto caps = co_await read_dvt_channel_message(control_channel(server));
        auto kept = co_await read_dvt_channel_message(control_channel(server));
        EXPECT_TRUE(caps && kept && *kept->data == PlistValue("kept"));
        auto after = co_await read_dvt_channel_message(control_channel(server));
        EXPECT_FALSE(after);
        if (!after) {
            EXPECT_EQ(after.error().io_error()->message, "remote server connection closed");
        }
        // Calls after the end fail at once.
        auto late = co_await make_channel(server, "com.example.late");
        EXPECT_FALSE(late);
    };
    run(peer, body);
    EXPECT_EQ(count_logs(*sink, "RemoteServer reader exiting: device socket io failed"), 1u);
    // This looser match covers an exit line with any reason, so together with the count above it
    // rules out a second exit logged for another cause.
    EXPECT_EQ(count_logs(*sink, "[remote-server] RemoteServer reader exiting"), 1u);
}

TEST_F(RemoteServerTest, ReaderWaitingOnAnEndedStreamWakesAPendingRead) {
    auto peer = [&]() -> asio::awaitable<void> {
        // The delay lets the body's read start waiting on an empty queue first, so the close has
        // to wake it.
        co_await sleep_ms(20);
        phone->close();
    };
    auto body = [&]() -> asio::awaitable<void> {
        RemoteServer server = spawn_dvt_reader(co_await asio::this_coro::executor, std::move(client_end));
        auto r = co_await read_dvt_channel_message(control_channel(server));
        EXPECT_FALSE(r);
        const DvtChannel never_opened{server.state(), -5};
        // An unknown code is reported as such even after the connection has ended, so the channel
        // lookup takes precedence over the closed state.
        auto unknown = co_await read_dvt_channel_message(never_opened);
        EXPECT_FALSE(unknown);
        if (!unknown) {
            EXPECT_EQ(unknown.error().to_string(), "unknown channel: 5");
        }
    };
    run(peer, body);
}

TEST_F(RemoteServerTest, DroppingTheServerEndsTheReaderQuietly) {
    bool peer_saw_end = false;
    auto peer = [&]() -> asio::awaitable<void> {
        auto m = co_await phone->next();
        // The client makes no call in this test, so the first thing the phone can see is the end
        // of the stream.
        peer_saw_end = !m;
    };
    auto body = [&]() -> asio::awaitable<void> {
        {
            RemoteServer server = spawn_dvt_reader(co_await asio::this_coro::executor, std::move(client_end));
            // Lets the reader start and wait for input, so the server is dropped while a read is
            // pending.
            co_await sleep_ms(10);
        }
        // Keeps the context running after the drop, so that the reader can wind down and the peer
        // can see the end before run() returns.
        co_await sleep_ms(30);
    };
    run(peer, body);
    EXPECT_TRUE(peer_saw_end) << "the stream was not released with the server";
    // Dropping the server is a normal end and logs nothing, whereas a close by the phone logs one
    // exit line.
    EXPECT_EQ(count_logs(*sink, "RemoteServer reader exiting"), 0u);
}
