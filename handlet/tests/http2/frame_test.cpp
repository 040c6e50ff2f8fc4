/*
 * Checks the HTTP/2 frame encoder and parser against fixed bytes, against the independent
 * hyperframe library and against random damage. describe() flattens a parse result to one line of
 * text, so hand-written tables and oracle output are compared in the same readable format. Oracle
 * lines that begin with "err" first pass through expected_text(), which turns them into the texts
 * that describe() gives. The oracle tests run both ways: frames built by hyperframe are parsed
 * here, and frames encoded here are parsed by hyperframe.
 */
#include "handlet/http2/frame.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "error_text.hpp"
#include "veltrani/testing/memory_stream.hpp"
#include "oracle.hpp"

namespace handlet {
namespace {

using testing::from_hex;
using testing::to_hex;

// An empty payload becomes "-" so that the space-separated line keeps its field, as in "data 1 -
// 3".
std::string hex_or_dash(std::span<const std::uint8_t> b) { return b.empty() ? "-" : to_hex(b); }

// Joins the entries in the order given, so a comparison also catches reordering: identifier 4
// before 3 gives "4=1048576,3=100". An empty list gives "-".
std::string settings_text(const std::vector<Http2Setting>& entries) {
    if (entries.empty()) return "-";
    std::string s;
    for (const auto& e : entries) {
        if (!s.empty()) s += ",";
        s += std::to_string(e.identifier()) + "=" + std::to_string(e.value);
    }
    return s;
}

// The oracle's token format for a parse outcome: what we parsed, or the
// display text of the failure.
std::string describe(const veltrani::Result<std::optional<ParsedHttp2Frame>, DeviceError>& r) {
    if (!r) return "err " + testing::http2_error_text(r.error());
    // Success without a value means that more bytes are needed; this must be ruled out before (*r)
    // is dereferenced below.
    if (!r->has_value()) return "incomplete";
    const auto& frame = (*r)->frame;
    if (auto* d = std::get_if<Http2DataFrame>(&frame)) {
        // The flow-controlled length is printed beside the payload because padding makes them
        // differ: one length byte, 3 data bytes and 2 padding bytes give a 3-byte payload but a
        // length of 6.
        return "data " + std::to_string(d->stream_id) + " " + hex_or_dash(d->payload) + " " +
               std::to_string(d->flow_controlled_length);
    }
    if (auto* h = std::get_if<Http2HeadersFrame>(&frame)) return "headers " + std::to_string(h->stream_id);
    if (auto* s = std::get_if<Http2SettingsFrame>(&frame)) {
        return "settings " + std::to_string(s->stream_id) + " " + std::to_string(s->flags) + " " +
               settings_text(s->entries);
    }
    // Only the window update is left here; std::get throws if the variant holds another kind, so a
    // new frame type needs its own branch above.
    const auto& w = std::get<Http2WindowUpdateFrame>(frame);
    return "window " + std::to_string(w.stream_id) + " " + std::to_string(w.increment);
}

// Turns the oracle's "err ..." expectations into our display texts.
std::string expected_text(const std::string& expect) {
    std::istringstream in(expect);
    std::string word, kind, arg;
    in >> word;
    if (word != "err") return expect;
    in >> kind >> arg;
    if (kind == "unknown_frame") return "err unknown http frame type: " + arg;
    if (kind == "unknown_setting") return "err unknown http setting type: " + arg;
    if (kind == "reset") return "err stream reset";
    if (kind == "window_len") return "err unexpected response from device: HTTP/2 window update frame body was not 4 bytes";
    if (kind == "goaway") {
        // The message travels as hex, so that spaces or control bytes in it cannot split the token
        // that >> reads.
        const auto text = arg == "-" ? std::vector<std::uint8_t>{} : from_hex(arg);
        return "err go away packet received: " + std::string(text.begin(), text.end());
    }
    // No text from describe() starts this way, so an error kind missing from the list fails the
    // comparison instead of passing unseen.
    return "unknown expectation " + expect;
}

TEST(Http2FrameCodec, EncodesTheFixedFramesByteForByte) {
    const std::vector<Http2Setting> client{Http2Setting::max_concurrent_streams(100),
                                           Http2Setting::initial_window_size(1048576)};
    // Each frame starts with a 9-byte header: 3 bytes of payload length, type, flags and 4 bytes
    // of stream id. For the client settings the length is 0c, or 12, for two entries of 6 bytes,
    // and 1048576 appears as 00100000.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> got;
        const char* hex;
    } cases[] = {
        {"client settings", encode_http2_settings_frame(client, 0, 0),
         "00000c040000000000 000300000064 000400100000"},
        {"connection window update", encode_http2_window_update(0, 983041), "00000408000000000000 0f0001"},
        {"open stream 1", encode_http2_headers_frame(1), "000000010400000001"},
        {"open stream 3", encode_http2_headers_frame(3), "000000010400000003"},
        {"settings ack", encode_http2_settings_frame({}, 0, 1), "000000040100000000"},
        {"data", encode_http2_frame(3, from_hex("616263")), "000003000000000003 616263"},
        {"empty data", encode_http2_frame(1, {}), "000000000000000001"},
        {"reserved bit kept", encode_http2_window_update(0x80000001u, 0xFFFFFFFFu), "0000040800 80000001 ffffffff"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.got), to_hex(from_hex(c.hex))) << c.name;

    // Four different value bytes reveal a swapped byte order, which a symmetric value would hide.
    EXPECT_EQ(to_hex(encode_http2_setting(Http2Setting::initial_window_size(0x01020304))), "000401020304");
    EXPECT_EQ(to_hex(encode_http2_setting(Http2Setting::max_concurrent_streams(7))), "000300000007");
}

TEST(Http2FrameCodec, IncompleteUntilTheWholeFrameIsThere) {
    const auto frame = encode_http2_window_update(5, 77);
    ASSERT_EQ(frame.size(), 13u);
    // Tries every proper prefix, from no bytes at all to 12 of the 13, so cuts inside the header
    // and inside the payload are both covered.
    for (std::size_t n = 0; n < frame.size(); ++n) {
        EXPECT_EQ(describe(parse_http2_frame(std::span(frame).first(n))), "incomplete") << n;
    }
    // Even a frame type we refuse waits until it is whole.
    const auto ping = from_hex("000008060000000000 0102030405060708");
    // The frame is 9 header bytes plus 8 payload bytes, so 16 bytes leave it one short.
    EXPECT_EQ(describe(parse_http2_frame(std::span(ping).first(16))), "incomplete");
    EXPECT_EQ(describe(parse_http2_frame(ping)), "err unknown http frame type: 6");

    auto r = parse_http2_frame(frame);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->size, 13u);
    EXPECT_EQ(describe(r), "window 5 77");
}

TEST(Http2FrameCodec, TakesExactlyOneFrameOfSeveral) {
    auto buffer = encode_http2_frame(1, from_hex("0102"));
    const auto second = encode_http2_settings_frame({}, 0, 1);
    buffer.insert(buffer.end(), second.begin(), second.end());
    auto first = parse_http2_frame(buffer);
    ASSERT_TRUE(first && first->has_value());
    // The size counts the header too, 9 + 2 bytes, and so is the offset at which the next frame
    // starts.
    EXPECT_EQ((*first)->size, 11u);
    EXPECT_EQ(describe(first), "data 1 0102 2");
    EXPECT_EQ(describe(parse_http2_frame(std::span(buffer).subspan(11))), "settings 0 1 -");
}

TEST(Http2FrameCodec, EdgeCasesOfTheParsedKinds) {
    // The large numbers are whole 32-bit fields with the top bit set: 80000007 reads as 2147483655
    // and 80000010 as 2147483664. A settings body is cut into 6-byte entries, so 13 bytes give two
    // entries and one ignored byte. A goaway body has 8 fixed bytes before its message; with 7 the
    // text is <MISSING>. Padding may fill all the bytes after its length byte: 02 with two bytes
    // left gives an empty payload, while 03 with two left is an error.
    struct Case {
        const char* name;
        const char* hex;
        std::string expect;
    } cases[] = {
        {"stream id keeps the reserved bit", "000002000080000007 aabb", "data 2147483655 aabb 2"},
        {"window increment keeps the top bit", "000004080000000003 80000010", "window 3 2147483664"},
        {"window increment 0", "000004080000000000 00000000", "window 0 0"},
        {"window update of 5 bytes", "000005080000000000 0000000100",
         "err unexpected response from device: HTTP/2 window update frame body was not 4 bytes"},
        {"settings in wire order", "00000c040000000000 000400100000 000300000064", "settings 0 0 4=1048576,3=100"},
        {"settings, 7 bytes: last ignored", "000007040000000000 00040000ffff 01", "settings 0 0 4=65535"},
        {"settings, 13 bytes: two entries", "00000d040000000000 000300000001 000400000002 09",
         "settings 0 0 3=1,4=2"},
        {"unknown setting after a known one", "00000c040000000000 000300000064 000500004000",
         "err unknown http setting type: 5"},
        {"settings flags kept whole", "000000040300000000", "settings 0 3 -"},
        {"headers block skipped", "000003012500000003 828487", "headers 3"},
        {"goaway of 8 bytes", "000008070000000000 0000000100000000", "err go away packet received: "},
        {"goaway of 7 bytes", "000007070000000000 00000001000000", "err go away packet received: <MISSING>"},
        {"goaway with broken utf-8", "00000b070000000000 0000000000000002 61ff62",
         "err go away packet received: a\xef\xbf\xbd" "b"},
        {"rst_stream on stream 0", "000004030000000000 00000008", "err stream reset"},
        {"continuation", "000000090400000001", "err unknown http frame type: 9"},
        {"priority", "000005020000000001 0000000310", "err unknown http frame type: 2"},
        {"type 255", "000000ff0000000000", "err unknown http frame type: 255"},
        // Padding is removed, but the whole payload counts against flow control.
        {"padded data", "000006000800000001 02 616263 0000", "data 1 616263 6"},
        {"padded data, all padding", "000003000800000001 02 0000", "data 1 - 3"},
        {"padding longer than the payload", "000003000800000001 03 0000",
         "err unexpected response from device: HTTP/2 data frame padding exceeds its payload"},
        {"padded flag on an empty payload", "000000000800000001",
         "err unexpected response from device: HTTP/2 data frame padding exceeds its payload"},
        {"end_stream flag not interpreted", "000001000100000001 7a", "data 1 7a 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(parse_http2_frame(from_hex(c.hex))), c.expect) << c.name;
}

// Checks both formatters on the same error: the display text for users and the diagnostic, which
// names the error kind and quotes its text payload.
TEST(Http2FrameCodec, FailuresShowTheirUserTexts) {
    struct Case {
        const char* hex;
        const char* display;
        const char* diagnostic;
    } cases[] = {
        {"000000060000000000", "unknown http frame type: 6", "Xpc(UnknownFrame(6))"},
        {"000006040000000000 000100001000", "unknown http setting type: 1", "Xpc(UnknownHttpSetting(1))"},
        {"000004030000000001 00000000", "stream reset", "Xpc(HttpStreamReset)"},
        {"00000b070000000000 0000000000000000 627965", "go away packet received: bye", "Xpc(HttpGoAway(\"bye\"))"},
        {"000000080000000000", "unexpected response from device: HTTP/2 window update frame body was not 4 bytes",
         "UnexpectedResponse(\"HTTP/2 window update frame body was not 4 bytes\")"},
    };
    for (const auto& c : cases) {
        auto r = parse_http2_frame(from_hex(c.hex));
        ASSERT_FALSE(r) << c.hex;
        EXPECT_EQ(format_device_error(r.error()), c.display);
        EXPECT_EQ(debug_device_error(r.error()), c.diagnostic);
    }
}

TEST(Http2FrameCodec, ParsesWhatHyperframeEncodes) {
    const auto run = testing::run_hyperframe_oracle("emit 20240 400");
    ASSERT_TRUE(run.ok) << "the hyperframe oracle did not run";
    ASSERT_EQ(run.lines.size(), 400u);
    std::vector<std::uint8_t> stream;  // every frame that parses, back to back
    std::vector<std::string> stream_expect;
    for (const auto& line : run.lines) {
        const auto bar = line.find('|');
        // Without this check a missing bar would go unnoticed by substr: npos + 1 wraps to 0, and
        // the whole line would be read as hex.
        ASSERT_NE(bar, std::string::npos) << line;
        const std::string expect = line.substr(0, bar);
        const auto bytes = from_hex(line.substr(bar + 1));
        EXPECT_EQ(describe(parse_http2_frame(bytes)), expected_text(expect)) << line;
        // A failed parse reports no size to advance by, so error lines stay out of the joined
        // stream.
        if (expect.rfind("err", 0) != 0) {
            stream.insert(stream.end(), bytes.begin(), bytes.end());
            stream_expect.push_back(expect);
        }
    }
    // Frames back to back parse one at a time, each taking its own bytes.
    std::size_t offset = 0;
    for (const auto& expect : stream_expect) {
        auto r = parse_http2_frame(std::span(stream).subspan(offset));
        // The loop cannot go on after a failure, since the next offset comes from this frame's
        // size.
        ASSERT_TRUE(r && r->has_value()) << expect;
        EXPECT_EQ(describe(r), expect);
        offset += (*r)->size;
    }
    EXPECT_EQ(offset, stream.size());
}

TEST(Http2FrameCodec, HyperframeParsesWhatWeEncode) {
    // The fixed seed makes a run repeatable with one standard library; how
    // uniform_int_distribution maps the numbers can differ between libraries.
    std::mt19937 rng(7);
    auto pick = [&](std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); };
    std::vector<std::string> input, expect;
    for (int i = 0; i < 300; ++i) {
        // About three quarters of the stream ids are small and the rest span the full 31 bits; 0
        // is left out because data and headers frames must belong to a stream.
        const std::uint32_t sid = pick(0, 3) == 0 ? pick(1, 0x7FFFFFFF) : pick(1, 5);
        switch (i % 4) {
            case 0: {
                std::vector<std::uint8_t> payload(pick(0, 3) == 0 ? pick(0, 16384) : pick(0, 64));
                for (auto& b : payload) b = static_cast<std::uint8_t>(pick(0, 255));
                input.push_back(to_hex(encode_http2_frame(sid, payload)));
                expect.push_back("data " + std::to_string(sid) + " " + hex_or_dash(payload) + " " +
                                 std::to_string(payload.size()) + " flags=-");
                break;
            }
            case 1:
                input.push_back(to_hex(encode_http2_headers_frame(sid)));
                expect.push_back("headers " + std::to_string(sid) + " flags=END_HEADERS block=-");
                break;
            case 2: {
                std::vector<Http2Setting> entries;
                const auto n = pick(0, 2);
                const bool window_first = pick(0, 1) == 1;
                for (std::uint32_t k = 0; k < n; ++k) {
                    // With two entries this picks one of each identifier, in either order:
                    // window_first true gives window size then stream limit, false the reverse. A
                    // repeated identifier would be lost on the hyperframe side, which keeps
                    // settings in a dictionary.
                    const bool window = (k == 0) == window_first;
                    const auto v = pick(0, 0xFFFFFFFF);
                    entries.push_back(window ? Http2Setting::initial_window_size(v) : Http2Setting::max_concurrent_streams(v));
                }
                // Flag 1 marks an acknowledgement, which HTTP/2 requires to be empty, so it is
                // drawn only when there are no entries.
                const std::uint8_t flags = entries.empty() && pick(0, 1) ? 1 : 0;
                input.push_back(to_hex(encode_http2_settings_frame(entries, 0, flags)));
                expect.push_back("settings 0 " + std::to_string(flags) + " " + settings_text(entries));
                break;
            }
            default: {
                const auto stream = pick(0, 1) ? 0 : sid;
                // HTTP/2 allows increments from 1 to 2^31 - 1; stream 0 above stands for the whole
                // connection.
                const auto inc = pick(1, 0x7FFFFFFF);
                input.push_back(to_hex(encode_http2_window_update(stream, inc)));
                expect.push_back("window " + std::to_string(stream) + " " + std::to_string(inc));
            }
        }
    }
    const auto run = testing::run_hyperframe_oracle("parse", input);
    ASSERT_TRUE(run.ok) << "the hyperframe oracle did not run";
    ASSERT_EQ(run.lines.size(), expect.size());
    // The input is cut because a data frame with 16384 payload bytes is 32786 hex digits long.
    for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(run.lines[i], expect[i]) << input[i].substr(0, 80);
}

TEST(Http2FrameCodec, NeverCrashesOnMutatedFrames) {
    // Random mutations of valid frames: parsing must give a value, a failure
    // or incomplete, and never take more bytes than it was given.
    std::mt19937 rng(99);
    const std::vector<std::vector<std::uint8_t>> seeds{
        encode_http2_frame(1, from_hex("00112233445566778899")), encode_http2_headers_frame(3),
        encode_http2_settings_frame(std::vector{Http2Setting::initial_window_size(5)}, 0, 0),
        encode_http2_window_update(0, 9), from_hex("00000c0700000000000000000000000001 616263"),
        from_hex("000006000800000001 02 616263 0000")};
    for (int i = 0; i < 20000; ++i) {
        auto bytes = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 3) {
                case 0: bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng()); break;
                // The new size is below the old one, so this edit only cuts bytes off, possibly
                // all of them.
                case 1: if (bytes.size() > 1) bytes.resize(rng() % bytes.size()); break;
                default: bytes.push_back(static_cast<std::uint8_t>(rng()));
            }
            // The next edit takes a remainder by bytes.size(), which must not be zero.
            if (bytes.empty()) bytes.push_back(0);
        }
        auto r = parse_http2_frame(bytes);
        if (r && r->has_value()) {
            ASSERT_LE((*r)->size, bytes.size());
        }
    }
}

}  // namespace
}  // namespace handlet
