/*
 * Drives the HTTP/2 client over an in-memory stream pair and checks both the exact bytes it writes
 * and the windows it keeps. A test pushes the peer's frames first, then awaits a read or a send,
 * and finally drains what the client wrote. Each read_http2_frame call handles one frame, while a
 * send reads as many frames as it needs to gain window. Flow control is the main thread: send
 * windows shrink with outgoing data and grow with the peer's updates, and received data is
 * answered with updates of its own. The last tests cover frames that end an operation and the
 * limits on what a peer can make the client store.
 */
#include "handlet/http2/client.hpp"

#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "error_text.hpp"
#include "veltrani/testing/memory_stream.hpp"
#include "veltrani/log.hpp"

namespace handlet {
namespace {

using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Extends the buffer in place, so loops that build many frames do not copy everything gathered so
// far on each pass, as concat would.
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// With the defaults this is a plain connection-level SETTINGS frame; flags 1 marks an
// acknowledgement.
Bytes settings(std::vector<Http2Setting> entries, std::uint32_t stream = 0, std::uint8_t flags = 0) {
    return encode_http2_settings_frame(entries, stream, flags);
}

Bytes data_frame(std::uint32_t stream, const Bytes& payload) { return encode_http2_frame(stream, payload); }

// The i / 251 term keeps blocks apart. With i * 7 alone the bytes would repeat every 256, and
// every 16384-byte chunk would look the same. With it, byte 0 is 0 and byte 16384 is 65, so chunks
// that are swapped or sent twice show up in a comparison.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

// Cuts what the client wrote into frames (the peer's view), using hex
// headers so a failing test shows exactly what went out.
struct WireFrame {
    std::uint8_t type;
    std::uint8_t flags;
    // All 32 bits are kept, including the reserved top one, so a stray bit there would show as a
    // wrong stream number.
    std::uint32_t stream;
    Bytes payload;
    std::string header_hex;
};

// Walks the buffer from header to header, using each length field to find the next. An incomplete
// frame at the end is reported as a test failure, but the whole frames before it are still
// returned.
std::vector<WireFrame> split_frames(const Bytes& wire) {
    std::vector<WireFrame> out;
    std::size_t off = 0;
    while (off + 9 <= wire.size()) {
        // The length is 24 bits, most significant byte first, and does not count the nine header
        // bytes: 00 40 00 means 16384.
        const std::size_t len = (std::size_t{wire[off]} << 16) | (std::size_t{wire[off + 1]} << 8) | wire[off + 2];
        // Leaving before off moves keeps it at the start of the incomplete frame, which is what
        // makes the check after the loop fail.
        if (off + 9 + len > wire.size()) break;
        WireFrame f;
        f.type = wire[off + 3];
        f.flags = wire[off + 4];
        f.stream = (std::uint32_t{wire[off + 5]} << 24) | (std::uint32_t{wire[off + 6]} << 16) |
                   (std::uint32_t{wire[off + 7]} << 8) | wire[off + 8];
        f.payload.assign(wire.begin() + static_cast<std::ptrdiff_t>(off + 9),
                         wire.begin() + static_cast<std::ptrdiff_t>(off + 9 + len));
        f.header_hex = to_hex(std::span(wire).subspan(off, 9));
        out.push_back(std::move(f));
        off += 9 + len;
    }
    EXPECT_EQ(off, wire.size()) << "trailing partial frame";
    return out;
}

// Each test gets its own context and stream pair. The client's end is moved into the Http2Client,
// so wire keeps a plain pointer to the same stream and may be used only while that client lives.
// run holds the body in its parameter, because a coroutine lambda reads its captures through the
// closure object, which has to outlast the coroutine.
class Http2ClientTest : public ::testing::Test {
protected:
    // Must be declared before pair, which is built from its executor and has to be destroyed
    // first.
    asio::io_context io;
    testing::MemoryStreamPair pair = testing::make_memory_stream_pair(io.get_executor());
    testing::MemoryStream* wire = pair.client.get();  // the client's end, kept for its knobs and counters
    testing::MemoryStream& peer = *pair.peer;

    // The watchdog ends a body that waits for bytes that never come.
    void run(std::function<asio::awaitable<void>()> body) { veltrani::testing::run(io, body()); }

    // Connects and drops the preface, so each test sees only its own frames.
    asio::awaitable<std::unique_ptr<Http2Client>> connected() {
        // Takes the fixture's only client end, so a test can connect through the fixture just
        // once.
        auto r = co_await Http2Client::connect(std::move(pair.client));
        // Throwing ends the test body, since there is no client to return. An ASSERT macro would
        // not compile here because it expands to a plain return, which a coroutine does not allow.
        if (!r) throw std::runtime_error("connect failed");
        const auto preface = peer.take_available();
        EXPECT_EQ(std::string(preface.begin(), preface.end()), std::string(kHttp2Preface));
        co_return std::make_unique<Http2Client>(std::move(r).value());
    }

    // Gives success a text as well, so one comparison covers both outcomes and a mismatch prints
    // the actual error.
    static std::string failure(const DeviceResult<void>& r) {
        return r ? std::string("success") : testing::http2_error_text(r.error());
    }
};

TEST_F(Http2ClientTest, SetUpFramesAreExactlyTheRemoteXpcBytes) {
    run([&]() -> asio::awaitable<void> {
        auto r = co_await Http2Client::connect(std::move(pair.client));
        EXPECT_TRUE(r);
        auto client = std::move(r).value();
        // Connecting writes the 24-byte client preface and nothing more; SETTINGS go out only when
        // the caller sends them.
        EXPECT_EQ(to_hex(peer.take_available()), to_hex(from_hex("505249202a20485454502f322e300d0a0d0a534d0d0a0d0a")));
        EXPECT_EQ(client.connection_window(), 65535);
        EXPECT_EQ(client.initial_stream_window(), 65535);
        EXPECT_EQ(wire->flushes, 1u);

        // The entries go out in this order, so swapping them changes the expected bytes below.
        std::vector<Http2Setting> entries{Http2Setting::max_concurrent_streams(kRemoteXpcMaxConcurrentStreams),
                                          Http2Setting::initial_window_size(kRemoteXpcInitialWindowSize)};
        EXPECT_TRUE(co_await client.send_settings(std::move(entries), 0, 0));
        // The increment is 0x0f0001, or 983041. Added to the default 65535 it gives 1048576, the
        // same size as the initial stream window announced just before.
        EXPECT_TRUE(co_await client.send_window_update(0, kRemoteXpcConnectionWindowIncrement));
        EXPECT_TRUE(co_await open_http2_stream(client, 1));
        EXPECT_TRUE(co_await open_http2_stream(client, 3));
        // Opening a stream writes an empty HEADERS frame, type 01 with END_HEADERS 04. The round
        // trip through from_hex drops the spaces that separate the fields.
        EXPECT_EQ(to_hex(peer.take_available()), to_hex(from_hex("00000c040000000000 000300000064 000400100000"
                                                                 "00000408000000000000 0f0001"
                                                                 "000000010400000001"
                                                                 "000000010400000003")));
        // One flush from connecting plus one for each of the four calls above.
        EXPECT_EQ(wire->flushes, 5u);
        // What we grant the peer is not tracked in our own windows.
        EXPECT_EQ(client.connection_window(), 65535);
        EXPECT_EQ(client.stream_send_window(1), 65535);
    });
}

// Connecting already writes and flushes the preface, so a broken stream shows up there. The
// expected text is "socket", the error kind as a number, and the message; WriteZero has an empty
// message, hence its trailing space. A write that accepts nothing has to fail, as retrying it
// would never finish.
TEST_F(Http2ClientTest, ConnectAndWriteFailuresAreSocketErrors) {
    struct Case {
        const char* name;
        std::function<void(testing::MemoryStreamOptions&)> knob;
        std::string expect;
    } cases[] = {
        {"write error", [](auto& o) { o.write_error = IoError::make(IoErrorKind::BrokenPipe, "gone"); },
         "socket " + std::to_string(static_cast<int>(IoErrorKind::BrokenPipe)) + " gone"},
        {"write accepts nothing", [](auto& o) { o.write_zero = true; },
         "socket " + std::to_string(static_cast<int>(IoErrorKind::WriteZero)) + " "},
        {"flush error", [](auto& o) { o.flush_error = IoError::make(IoErrorKind::ConnectionReset, "reset"); },
         "socket " + std::to_string(static_cast<int>(IoErrorKind::ConnectionReset)) + " reset"},
    };
    // Every case needs a new pair because connecting consumes the client's end.
    for (const auto& c : cases) {
        asio::io_context ctx;
        auto p = testing::make_memory_stream_pair(ctx.get_executor());
        // The options must be set before the stream is moved away in connect.
        c.knob(p.client->options);
        veltrani::testing::run(
            ctx,
            [&]() -> asio::awaitable<void> {
                auto r = co_await Http2Client::connect(std::move(p.client));
                // Leaves early because error() may only be read from a failed result.
                if (r) {
                    ADD_FAILURE() << c.name << " succeeded";
                    co_return;
                }
                EXPECT_EQ(testing::http2_error_text(r.error()), c.expect) << c.name;
            }());
    }
}

TEST_F(Http2ClientTest, PartialWritesStillSendEveryByte) {
    // The limit also applies to the preface, which then needs five writes for its 24 bytes. The
    // DATA frame below is 9 + 40 = 49 bytes and takes at least ten, so the client has to continue
    // from where each write stopped.
    wire->options.max_write = 5;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connected();
        const auto payload = pattern(40);
        EXPECT_TRUE(co_await exchange_remote_xpc_frames(*client, 1, payload));
        EXPECT_EQ(to_hex(peer.take_available()), to_hex(data_frame(1, payload)));
    });
}

TEST_F(Http2ClientTest, FramesSplitOverReadsAndSeveralInOneRead) {
    wire->options.max_read = 4;
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connected();
        // One DATA frame of 10 bytes handed out 4 bytes per read.
        peer.push(data_frame(3, pattern(10)));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        // The total can be compared directly because connecting only writes and has not added to
        // it.
        EXPECT_EQ(wire->reads, 5u);  // 19 bytes, 4 at a time
        EXPECT_EQ(client->take_received(3), pattern(10));
        // An empty queue gives nullopt, which differs from an empty payload that was really
        // received.
        EXPECT_EQ(client->take_received(3), std::nullopt);

        // Two whole frames in one read: the second is handled without reading.
        wire->options.max_read = SIZE_MAX;
        peer.push(concat({encode_http2_window_update(0, 1), encode_http2_window_update(0, 2)}));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        // Saved after the first frame, so an unchanged count proves that the second came from
        // bytes already buffered.
        const auto reads = wire->reads;
        EXPECT_EQ(client->connection_window(), 65536);
        EXPECT_TRUE(co_await read_http2_frame(*client));
        EXPECT_EQ(wire->reads, reads);
        EXPECT_EQ(client->connection_window(), 65538);
    });
}

TEST_F(Http2ClientTest, EndOfStreamIsNeverAFrameBoundary) {
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connected();
        peer.push(from_hex("0000040800000000"));  // 8 of a frame's 13 bytes
        // The eight bytes stay readable and the end follows them, so the client meets it in the
        // middle of a header. The result is an unexpected-response error and not a socket error,
        // unlike a failed read.
        peer.close_output();
        EXPECT_EQ(failure(co_await read_http2_frame(*client)),
                  "unexpected response from device: HTTP/2 connection closed by peer");
    });
}

TEST_F(Http2ClientTest, ReadErrorIsASocketError) {
    // Can be set before connecting, since the connection set-up does not read.
    wire->options.read_error = IoError::make(IoErrorKind::ConnectionReset, "rst");
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connected();
        EXPECT_EQ(failure(co_await read_http2_frame(*client)),
                  "socket " + std::to_string(static_cast<int>(IoErrorKind::ConnectionReset)) + " rst");
    });
}

TEST_F(Http2ClientTest, SettingsAreAppliedAndAcknowledged) {
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connected();
        // The peer's acknowledgement: nothing goes back.
        peer.push(settings({}, 0, 1));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        EXPECT_TRUE(peer.take_available().empty());

        // No entries: still acknowledged, on the stream the frame came on.
        peer.push(settings({}, 0, 0));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        EXPECT_EQ(to_hex(peer.take_available()), "000000040100000000");
        peer.push(settings({}, 5, 0));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        EXPECT_EQ(to_hex(peer.take_available()), "000000040100000005");

        // Initial window changes move every existing stream window by the delta.
        EXPECT_EQ(client->stream_send_window(1), 65535);
        // Entries apply in order and a repeated identifier is allowed: 65535 goes up by 4465 to
        // 70000, then down by 10000 to 60000. The entry between them does not disturb this.
        peer.push(settings({Http2Setting::initial_window_size(70000), Http2Setting::max_concurrent_streams(1),
                            Http2Setting::initial_window_size(60000)}));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        EXPECT_EQ(client->initial_stream_window(), 60000);
        EXPECT_EQ(client->stream_send_window(1), 60000);
        EXPECT_EQ(client->stream_send_window(7), 60000);  // made after the change
        // The initial window setting concerns streams only; the connection window changes through
        // window updates and sent data.
        EXPECT_EQ(client->connection_window(), 65535);
        EXPECT_EQ(to_hex(peer.take_available()), "000000040100000000");

        // An unknown identifier fails the frame before any entry is applied.
        peer.push(from_hex("00000c040000000000 000400000001 000500004000"));
        EXPECT_EQ(failure(co_await read_http2_frame(*client)), "unknown http setting type: 5");
        EXPECT_EQ(client->initial_stream_window(), 60000);
        // A rejected SETTINGS frame is not acknowledged.
        EXPECT_TRUE(peer.take_available().empty());
    });
}

TEST_F(Http2ClientTest, WindowUpdatesGrowTheWindowsTheyName) {
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connected();
        // One frame is handled per read, so the three updates are checked one at a time. An
        // increment of zero is accepted and changes nothing.
        peer.push(concat({encode_http2_window_update(9, 100), encode_http2_window_update(0, 0),
                          encode_http2_window_update(0, 0xFFFFFFFF)}));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        EXPECT_EQ(client->stream_send_window(9), 65635);  // never used before
        EXPECT_TRUE(co_await read_http2_frame(*client));
        EXPECT_EQ(client->connection_window(), 65535);
        EXPECT_TRUE(co_await read_http2_frame(*client));
        // The sum is 4295032830, too large for 32 bits, so the window has to be a 64-bit value.
        EXPECT_EQ(client->connection_window(), 65535 + std::int64_t{0xFFFFFFFF});  // top bit kept
        EXPECT_TRUE(peer.take_available().empty());
    });
}

TEST_F(Http2ClientTest, ReceivedDataIsQueuedAndItsWindowGivenBack) {
    // The sink is installed for the whole process, so it is removed at the end of the test to keep
    // later tests from logging into it.
    auto sink = std::make_shared<veltrani::log::MemorySink>();
    veltrani::log::set_sink(sink);
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connected();
        EXPECT_TRUE(co_await open_http2_stream(*client, 3));
        peer.take_available();
        // Taken after the set-up, so the comparison below counts only what receiving data causes.
        const auto flushes = wire->flushes;

        peer.push(data_frame(3, {}));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        EXPECT_TRUE(peer.take_available().empty());  // nothing granted for nothing

        peer.push(data_frame(3, pattern(10)));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        // Ten bytes arrived, so ten (0a) are granted twice, first on the connection and then on
        // the stream.
        EXPECT_EQ(to_hex(peer.take_available()),
                  to_hex(from_hex("000004080000000000 0000000a 000004080000000003 0000000a")));
        EXPECT_EQ(wire->flushes, flushes + 1);  // one flush for both updates
        EXPECT_FALSE(sink->contains("not in cache"));

        // A stream nobody opened: queued after a warning.
        peer.push(data_frame(5, from_hex("0102")));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        EXPECT_TRUE(sink->contains("Received message for stream ID 5 not in cache"));
        EXPECT_TRUE(sink->contains("Got data frame for 5 with 2 bytes"));

        // The sum of the three payloads, 0 + 10 + 2.
        EXPECT_EQ(client->queued_bytes(), 12u);
        EXPECT_EQ(client->take_received(3), Bytes{});  // the empty payload keeps its place
        EXPECT_EQ(client->take_received(3), pattern(10));
        EXPECT_EQ(client->take_received(3), std::nullopt);
        EXPECT_EQ(client->take_received(5), from_hex("0102"));
        EXPECT_EQ(client->queued_bytes(), 0u);
        // Receiving changes none of our send windows.
        EXPECT_EQ(client->connection_window(), 65535);
    });
    veltrani::log::set_sink(nullptr);
}

TEST_F(Http2ClientTest, OpeningAStreamKeepsWhatIsQueued) {
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connected();
        // The data arrives before the stream is opened on this side, so opening must not replace
        // an existing queue with an empty one.
        peer.push(data_frame(1, from_hex("aa")));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        EXPECT_TRUE(co_await open_http2_stream(*client, 1));
        EXPECT_EQ(client->take_received(1), from_hex("aa"));
    });
}

TEST_F(Http2ClientTest, DataIsCutIntoChunksOfAtMost16384) {
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connected();
        // Both windows grow to 1065535, enough for every case below, so no send has to wait and
        // only the cutting is tested.
        peer.push(concat({encode_http2_window_update(0, 1000000), encode_http2_window_update(1, 1000000)}));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        // Sizes sit on and around the chunk limit: 16384 fits in one frame, 16385 leaves a frame
        // of one byte, and 40000 is 2 × 16384 + 7232.
        struct Case {
            std::size_t size;
            std::vector<std::size_t> chunks;
        } cases[] = {{1, {1}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}}};
        for (const auto& c : cases) {
            const auto flushes = wire->flushes;
            const auto payload = pattern(c.size);
            EXPECT_TRUE(co_await exchange_remote_xpc_frames(*client, 1, payload));
            EXPECT_EQ(wire->flushes, flushes + 1) << "one flush per send";
            const auto frames = split_frames(peer.take_available());
            std::vector<std::size_t> sizes;
            Bytes joined;
            for (const auto& f : frames) {
                EXPECT_EQ(f.type, 0);
                // No END_STREAM flag is set, even on the last chunk, so the stream stays open for
                // the next message.
                EXPECT_EQ(f.flags, 0);
                EXPECT_EQ(f.stream, 1u);
                sizes.push_back(f.payload.size());
                joined.insert(joined.end(), f.payload.begin(), f.payload.end());
            }
            EXPECT_EQ(sizes, c.chunks) << c.size;
            EXPECT_EQ(joined, payload) << c.size;
        }
        // One client runs all cases, so the windows lose the total of 72770 bytes and end at
        // 992765. Frame headers do not count.
        EXPECT_EQ(client->connection_window(), 65535 + 1000000 - (1 + 16384 + 16385 + 40000));
        EXPECT_EQ(client->stream_send_window(1), 65535 + 1000000 - (1 + 16384 + 16385 + 40000));
    });
}

TEST_F(Http2ClientTest, AnEmptyPayloadGoesWhateverTheWindows) {
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connected();
        // Brings the stream window to zero, where even one byte would have to wait. An empty
        // payload uses no window, so its bare nine-byte header may still go.
        peer.push(settings({Http2Setting::initial_window_size(0)}));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        peer.take_available();
        EXPECT_TRUE(co_await exchange_remote_xpc_frames(*client, 1, {}));
        EXPECT_EQ(to_hex(peer.take_available()), "000000000000000001");
        EXPECT_EQ(client->stream_send_window(1), 0);
    });
}

TEST_F(Http2ClientTest, A40000ByteMessageWaitsOnASmallStreamWindow) {
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connected();
        // A window of 1000 is smaller than the first chunk, so sending has to read grants before
        // it can write any data.
        peer.push(settings({Http2Setting::initial_window_size(1000)}));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        peer.take_available();

        // The peer grants stream 1 in steps of 4000 and, while we wait, sends
        // data of its own on the same stream.
        Bytes grants;
        // The ten grants add up to exactly the 40000 bytes to be sent. The data frame is placed
        // after the second grant, while the first chunk is still waiting.
        for (int i = 0; i < 10; ++i) {
            grants = concat({grants, encode_http2_window_update(1, 4000)});
            if (i == 1) grants = concat({grants, data_frame(1, from_hex("68656c6c6f"))});
        }
        grants = concat({grants, encode_http2_window_update(0, 77)});  // not needed: stays unread
        peer.push(grants);

        const auto message = pattern(40000);
        EXPECT_TRUE(co_await exchange_remote_xpc_frames(*client, 1, message));
        Bytes sent;
        std::vector<std::size_t> data_sizes;
        std::vector<std::string> updates;
        for (const auto& f : split_frames(peer.take_available())) {
            if (f.type == 0) {
                data_sizes.push_back(f.payload.size());
                sent.insert(sent.end(), f.payload.begin(), f.payload.end());
            } else {
                updates.push_back(f.header_hex + to_hex(f.payload));
            }
        }
        // The client waits for room for a whole chunk and does not send smaller pieces. Four
        // grants raise 1000 to 17000, leaving 616 after 16384; four more give 16616, leaving 232;
        // the last two give 8232, and 7232 goes out.
        EXPECT_EQ(data_sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
        EXPECT_EQ(sent, message);
        // The peer's own data was answered on the connection and the stream.
        EXPECT_EQ(updates, (std::vector<std::string>{"00000408000000000000000005", "00000408000000000100000005"}));
        EXPECT_EQ(client->take_received(1), from_hex("68656c6c6f"));
        // 1000 + 10 × 4000 − 40000, and the connection 65535 − 40000.
        EXPECT_EQ(client->stream_send_window(1), 1000);
        EXPECT_EQ(client->connection_window(), 25535);

        // The last grant was not needed, so it is still waiting to be read.
        EXPECT_TRUE(co_await read_http2_frame(*client));
        // 25535 + 77. Sending had stopped reading as soon as the last chunk fitted.
        EXPECT_EQ(client->connection_window(), 25612);
    });
}

TEST_F(Http2ClientTest, TheConnectionWindowHoldsSendingBackToo) {
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connected();
        // The large stream window leaves the connection window, still 65535, as the tighter limit.
        peer.push(settings({Http2Setting::initial_window_size(1048576)}));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        peer.take_available();

        // A window exactly the size of the chunk lets it go without reading.
        const auto reads = wire->reads;
        // Goes out as three chunks of 16384 and one of 16383, the last using up exactly what
        // remains.
        EXPECT_TRUE(co_await exchange_remote_xpc_frames(*client, 1, pattern(65535)));
        EXPECT_EQ(wire->reads, reads);
        EXPECT_EQ(client->connection_window(), 0);
        peer.take_available();

        // Only a connection grant releases the next byte; a stream grant does not.
        peer.push(concat({encode_http2_window_update(1, 50), encode_http2_window_update(0, 1)}));
        EXPECT_TRUE(co_await exchange_remote_xpc_frames(*client, 1, from_hex("ee")));
        EXPECT_EQ(to_hex(peer.take_available()), "000001000000000001ee");
        EXPECT_EQ(client->connection_window(), 0);
        EXPECT_EQ(client->stream_send_window(1), 1048576 - 65536 + 50);
    });
}

TEST_F(Http2ClientTest, ALoweredInitialWindowMakesAStreamWindowNegative) {
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connected();
        EXPECT_TRUE(co_await exchange_remote_xpc_frames(*client, 1, pattern(1000)));
        peer.push(settings({Http2Setting::initial_window_size(0)}));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        // The change of -65535 is applied to the 64535 left after sending, giving -1000. Stopping
        // at zero would forget bytes that are already on their way.
        EXPECT_EQ(client->stream_send_window(1), -1000);
        EXPECT_EQ(client->connection_window(), 64535);
        peer.take_available();

        // The next send waits for the stream; a grant of 1000 only brings it to 0.
        peer.push(concat({encode_http2_window_update(1, 1000), encode_http2_window_update(0, 5000),
                          encode_http2_window_update(1, 3)}));
        EXPECT_TRUE(co_await exchange_remote_xpc_frames(*client, 1, from_hex("010203")));
        EXPECT_EQ(to_hex(peer.take_available()), "000003000000000001010203");
        EXPECT_EQ(client->stream_send_window(1), 0);
        EXPECT_EQ(client->connection_window(), 64535 + 5000 - 3);
    });
}

TEST_F(Http2ClientTest, FailureFramesEndTheOperation) {
    // Every frame here is complete, so each error comes from its type or contents. The GOAWAY
    // payload is 11 bytes, eight of fixed fields and then the text that ends up in the error. PING
    // is rejected as unknown and gets no reply.
    struct Case {
        const char* name;
        Bytes frame;
        std::string expect;
    } cases[] = {
        {"rst_stream", from_hex("000004030000000007 00000008"), "stream reset"},
        {"goaway", from_hex("00000b070000000000 0000000000000002 627965"), "go away packet received: bye"},
        {"ping", from_hex("000008060000000000 0000000000000000"), "unknown http frame type: 6"},
        {"priority", from_hex("000005020000000001 0000000310"), "unknown http frame type: 2"},
        {"continuation", from_hex("000000090400000001"), "unknown http frame type: 9"},
        {"short window update", from_hex("000005080000000000 0000000100"),
         "unexpected response from device: HTTP/2 window update frame body was not 4 bytes"},
    };
    for (const auto& c : cases) {
        asio::io_context ctx;
        auto p = testing::make_memory_stream_pair(ctx.get_executor());
        auto& peer_end = *p.peer;
        veltrani::testing::run(
            ctx,
            [&]() -> asio::awaitable<void> {
                auto r = co_await Http2Client::connect(std::move(p.client));
                EXPECT_TRUE(r);
                auto client = std::move(r).value();
                peer_end.take_available();
                // Met while a send waits for window: the send fails, and
                // the chunk that already went stays sent.
                peer_end.push(c.frame);
                // 65536 is four full chunks. Three use 49152 of the 65535 available and leave
                // 16383, one byte too few for the fourth, so the client has to read and meets the
                // failing frame.
                EXPECT_EQ(failure(co_await exchange_remote_xpc_frames(client, 1, pattern(65536))), c.expect) << c.name;
                const auto frames = split_frames(peer_end.take_available());
                EXPECT_EQ(frames.size(), 3u) << c.name;  // the fourth chunk lacked window
                // The failing frame stays at the front: the client is not repaired.
                EXPECT_EQ(failure(co_await read_http2_frame(client)), c.expect) << c.name;
            }());
    }
}

// Window is handed back as soon as data arrives, so flow control alone would let a peer send
// without end. Separate limits therefore cover queued bytes, queued payloads and streams.
TEST_F(Http2ClientTest, ThePeerCannotMakeUsKeepUnboundedState) {
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connected();
        // One frame as large as the length field allows fits the bound...
        peer.push(data_frame(1, Bytes(kHttp2MaxFramePayload, 0x5a)));
        EXPECT_TRUE(co_await read_http2_frame(*client));
        EXPECT_EQ(client->queued_bytes(), kHttp2MaxFramePayload);
        // ...but data past 16 MiB waiting unread fails the read.
        peer.push(data_frame(1, from_hex("0102")));
        EXPECT_EQ(failure(co_await read_http2_frame(*client)),
                  "unexpected response from device: HTTP/2 received data exceeds what may wait unread");
    });

    // Empty payloads count too.
    asio::io_context ctx;
    auto p = testing::make_memory_stream_pair(ctx.get_executor());
    veltrani::testing::run(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto client = std::move(co_await Http2Client::connect(std::move(p.client))).value();
            Bytes many;
            // Fills the queue to its limit, and the extra frame below is the first that must fail.
            // These payloads hold no bytes, so the byte limit cannot be the cause.
            for (std::size_t i = 0; i < kHttp2MaxQueuedPayloads; ++i) append(many, data_frame(1, {}));
            append(many, data_frame(1, {}));
            p.peer->push(many);
            for (std::size_t i = 0; i < kHttp2MaxQueuedPayloads; ++i) {
                // Stops at the first failure so that a wrong limit does not produce a message for
                // every remaining frame.
                if (auto r = co_await read_http2_frame(client); !r) {
                    ADD_FAILURE() << "payload " << i << ": " << failure(r);
                    co_return;
                }
            }
            EXPECT_EQ(failure(co_await read_http2_frame(client)),
                      "unexpected response from device: HTTP/2 received data exceeds what may wait unread");
            // Taking data frees room again.
            EXPECT_EQ(client.take_received(1), Bytes{});

            // Streams the peer makes up are bounded as well.
            auto q = testing::make_memory_stream_pair(ctx.get_executor());
            auto other = std::move(co_await Http2Client::connect(std::move(q.client))).value();
            Bytes updates;
            // The ids 3, 5, 7 and so on are all different, one more than the limit. An update for
            // an unused stream makes the client remember a window for it, which is the state being
            // bounded.
            for (std::uint32_t s = 1; s <= kHttp2MaxPeerStreams + 1; ++s) {
                append(updates, encode_http2_window_update(2 * s + 1, 1));
            }
            q.peer->push(updates);
            std::string last = "success";
            // Makes at most one read per update and stops once the text is no longer "success".
            // The check that follows fixes which error appears, not at which read.
            for (std::size_t i = 0; i <= kHttp2MaxPeerStreams && last == "success"; ++i) {
                last = failure(co_await read_http2_frame(other));
            }
            EXPECT_EQ(last, "unexpected response from device: HTTP/2 peer used too many streams");
        }());
}

}  // namespace
}  // namespace handlet
