/*
 * Checks the pairing frame code from both ends: encoding a JSON message, sending it over an
 * in-memory stream, and reading and parsing it back. A frame is the nine bytes of "RPPairing", a
 * two-byte length with the high byte first, and that many bytes of JSON, so the body starts at
 * offset 11. The encoder's bytes are pinned down first, and the sending and reading tests then use
 * the encoder for their expected data or input. In the stream tests the code under test works on
 * the pair's client end, while the peer end shows what was sent or supplies the input.
 */
#include "handlet/xpc/rppairing.hpp"

#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "veltrani/testing/memory_stream.hpp"

namespace handlet {
namespace {

namespace json = veltrani::json;
using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Runs one coroutine on its own io_context to its end.
void run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
    // The parameter keeps body alive until the run is over. A coroutine made from a lambda reaches
    // its captures through the lambda object, so that object must outlive the coroutine.
    veltrani::testing::run(io, body(), std::chrono::seconds(20));
}

// The size must be at least 2, or the subtraction wraps round. A size of 300 gives 298 letters and
// two quotes, and x needs no escaping that would make the body longer.
json::Value text_of_size(std::size_t body_size) {
    // A JSON string's body is its text plus two quotes.
    return json::Value(std::string(body_size - 2, 'x'));
}

TEST(RpPairingFrame, ExactBytes) {
    // Keys go in from last to first, so sorted output cannot come from the order of insertion. The
    // capital Z sorts before b because keys are compared by character code.
    json::Value descending = json::Value::object();
    descending["zeta"] = 1;
    descending["beta"] = json::Value::array();
    json::Value nested = json::Value::object();
    nested["y"] = true;
    nested["b"] = nullptr;
    nested["Z"] = "upper before lower";
    descending["alpha"] = nested;

    struct Case {
        const char* name;
        json::Value message;
        std::string hex;
    } cases[] = {
        {"empty object", json::Value::object(), "525050616972696e67 0002 7b7d"},
        {"bare string", json::Value("hi"), "525050616972696e67 0004 22686922"},
        {"bare number", json::Value(42), "525050616972696e67 0002 3432"},
        {"bare array", json::Value(json::Value::Array{1, "a"}), "525050616972696e67 0007 5b312c2261225d"},
        // Two characters of two UTF-8 bytes each: the length counts bytes.
        {"non-ASCII", json::Value("éé"), "525050616972696e67 0006 22c3a9c3a922"},
    };
    for (const auto& c : cases) {
        auto frame = encode_rppairing_frame(c.message);
        ASSERT_TRUE(frame) << c.name;
        // The expected text takes a round trip through from_hex and to_hex to drop the spaces that
        // split it into magic, length and body.
        EXPECT_EQ(to_hex(*frame), to_hex(from_hex(c.hex))) << c.name;
    }

    auto sorted = encode_rppairing_frame(descending);
    ASSERT_TRUE(sorted);
    const std::string body(sorted->begin() + 11, sorted->end());
    EXPECT_EQ(body, R"({"alpha":{"Z":"upper before lower","b":null,"y":true},"beta":[],"zeta":1})");
    EXPECT_EQ((*sorted)[9] * 256 + (*sorted)[10], static_cast<int>(body.size()));
}

TEST(RpPairingFrame, LengthFieldAndItsLimit) {
    // 300 is 1 * 256 + 44, giving 01 2c, so swapped length bytes would show. 65535 is the most
    // that two bytes can hold.
    for (std::size_t size : {std::size_t{300}, std::size_t{65535}}) {
        auto frame = encode_rppairing_frame(text_of_size(size));
        ASSERT_TRUE(frame) << size;
        EXPECT_EQ(frame->size(), 11 + size);
        EXPECT_EQ(to_hex(std::span(*frame).subspan(9, 2)), size == 300 ? "012c" : "ffff");
    }

    // One byte more cannot be announced: refused before anything is written.
    asio::io_context io;
    auto pair = testing::make_memory_stream_pair(io.get_executor());
    run(io, [&]() -> asio::awaitable<void> {
        auto r = co_await send_rppairing_frame(*pair.client, text_of_size(65536));
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_TRUE(r.error().is(DeviceErrorKind::Json));
        }
    });
    EXPECT_TRUE(pair.peer->take_available().empty());
    EXPECT_EQ(pair.client->flushes, 0u);
}

TEST(RpPairingFrame, SendWritesEveryByteOnceThenFlushesOnce) {
    asio::io_context io;
    auto pair = testing::make_memory_stream_pair(io.get_executor());
    // A small write limit makes the sender carry on from where the last write stopped. A lost or
    // repeated piece would show in the comparison with the encoder's output.
    pair.client->options.max_write = 3;
    json::Value message = json::Value::object();
    // Indexing a key that does not exist yet creates it, so this line builds three nested objects
    // below the root.
    message["message"]["plain"]["_0"]["event"] = "x";
    message["originatedBy"] = "host";
    message["sequenceNumber"] = 4;
    run(io, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await send_rppairing_frame(*pair.client, message));
    });
    const Bytes wire = pair.peer->take_available();
    EXPECT_EQ(wire, *encode_rppairing_frame(message));
    EXPECT_EQ(std::string(wire.begin() + 11, wire.end()),
              R"({"message":{"plain":{"_0":{"event":"x"}}},"originatedBy":"host","sequenceNumber":4})");
    EXPECT_EQ(pair.client->flushes, 1u);
}

TEST(RpPairingFrame, WriteAndFlushFailuresAreSocketErrors) {
    struct Case {
        const char* name;
        std::function<void(testing::MemoryStreamOptions&)> knob;
        IoErrorKind kind;
        // The flush count shows how far the send got: a failed write ends it before the flush, and
        // a failed flush still counts as one.
        std::size_t flushes;
    } cases[] = {
        {"write takes nothing", [](auto& o) { o.write_zero = true; }, IoErrorKind::WriteZero, 0},
        {"write error", [](auto& o) { o.write_error = IoError::make(IoErrorKind::BrokenPipe, "gone"); },
         IoErrorKind::BrokenPipe, 0},
        {"flush error", [](auto& o) { o.flush_error = IoError::make(IoErrorKind::ConnectionReset, "reset"); },
         IoErrorKind::ConnectionReset, 1},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto pair = testing::make_memory_stream_pair(io.get_executor());
        c.knob(pair.client->options);
        run(io, [&]() -> asio::awaitable<void> {
            auto r = co_await send_rppairing_frame(*pair.client, json::Value::object());
            EXPECT_FALSE(r) << c.name;
            if (!r) {
                const auto* io_error = r.error().io_error();
                EXPECT_TRUE(io_error && io_error->kind == c.kind) << c.name;
            }
        });
        EXPECT_EQ(pair.client->flushes, c.flushes) << c.name;
    }
}

TEST(RpPairingFrame, ReadingFrames) {
    asio::io_context io;
    auto pair = testing::make_memory_stream_pair(io.get_executor());
    // Headers and bodies now arrive in pieces, so the reader has to gather each part to its full
    // length.
    pair.client->options.max_read = 2;
    json::Value first = json::Value::object();
    first["a"] = json::Value::Array{1, 2};
    Bytes input = *encode_rppairing_frame(first);
    const Bytes second = *encode_rppairing_frame(json::Value("ok"));
    input.insert(input.end(), second.begin(), second.end());
    const Bytes bad_magic = from_hex("525050616972696e68 0002 7b7d");  // "RPPairinh"
    input.insert(input.end(), bad_magic.begin(), bad_magic.end());
    // Three frames lie back to back in one push, so each read must stop exactly at the end of its
    // own frame.
    pair.peer->push(input);
    pair.peer->push(from_hex("525050616972696e67 0005 7b7d"));  // announces more than comes
    pair.peer->close_output();
    run(io, [&]() -> asio::awaitable<void> {
        auto a = co_await read_rppairing_frame(*pair.client);
        EXPECT_TRUE(a);
        if (a) {
            EXPECT_EQ(parse_rppairing_body(*a).value(), first);
        }
        auto b = co_await read_rppairing_frame(*pair.client);
        EXPECT_TRUE(b);
        if (b) {
            EXPECT_EQ(parse_rppairing_body(*b).value(), json::Value("ok"));
        }
        auto c = co_await read_rppairing_frame(*pair.client);
        EXPECT_FALSE(c);
        if (!c) {
            EXPECT_TRUE(c.error().is(DeviceErrorKind::UnexpectedResponse));
        }
        // The bad frame was consumed whole up to its header; its body follows.
        Bytes rest(2);
        (void)co_await pair.client->read(rest);
        // The two body bytes of the bad frame had to be taken off first. Otherwise this read would
        // start on them and fail on the magic instead of reaching the early end of input.
        auto d = co_await read_rppairing_frame(*pair.client);
        EXPECT_FALSE(d);
        if (!d) {
            const auto* io_error = d.error().io_error();
            EXPECT_TRUE(io_error && io_error->kind == IoErrorKind::UnexpectedEof);
        }
    });
    // These bytes are a complete empty object and one brace too many, so text after a valid value
    // is refused as well.
    auto not_json = parse_rppairing_body(from_hex("7b7d7d"));
    EXPECT_FALSE(not_json);
    if (!not_json) {
        EXPECT_TRUE(not_json.error().is(DeviceErrorKind::Json));
    }
}

}  // namespace
}  // namespace handlet
