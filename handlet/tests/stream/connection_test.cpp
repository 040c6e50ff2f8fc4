// Framing, the error-reply rule, raw reads and writes, and the check-in of
// DeviceConnection over a scripted stream.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "veltrani/testing/log_capture.hpp"
#include "veltrani/testing/run.hpp"
#include "veltrani/testing/co_assert.hpp"
#include "handlet/plist/codec.hpp"
#include "handlet/stream/device_connection.hpp"
#include "memory_stream.hpp"
#include "veltrani/async/runtime.hpp"
#include "veltrani/log.hpp"

using namespace handlet;
using handlet::testing::bytes_of;
using handlet::testing::frame;
using handlet::testing::ScriptedStream;
using veltrani::testing::run;

namespace {

struct Fixture {
    ScriptedStream* stream;
    DeviceConnection conn;
    Fixture() {
        auto s = std::make_unique<ScriptedStream>();
        stream = s.get();
        conn = DeviceConnection(std::move(s), "veltrani-gps");
    }
};

std::vector<std::uint8_t> xml_frame(const PlistDictionary& d) { return frame(encode_plist_xml(PlistValue(d))); }

DeviceResult<PlistDictionary> read_reply(const std::vector<std::uint8_t>& wire) {
    Fixture f;
    f.stream->feed(wire);
    return run(read_device_plist(f.conn));
}

using veltrani::testing::LogCapture;

}  // namespace

TEST(DeviceConnection, SendWritesLengthThenXmlInInsertionOrder) {
    Fixture f;
    f.stream->write_chunk = 7;  // writes repeat until everything is accepted
    PlistDictionary d;
    d.insert("Label", PlistValue("veltrani-gps"));
    d.insert("Request", PlistValue("QueryType"));
    ASSERT_TRUE(run(send_device_plist(f.conn, PlistValue(d))).ok());
    const auto& w = f.stream->written;
    ASSERT_GE(w.size(), 4u);
    std::uint32_t len = (std::uint32_t{w[0]} << 24) | (w[1] << 16) | (w[2] << 8) | w[3];
    EXPECT_EQ(len, w.size() - 4);
    std::string body(w.begin() + 4, w.end());
    EXPECT_EQ(body.rfind("<?xml", 0), 0u);
    EXPECT_LT(body.find("Label"), body.find("Request"));
    EXPECT_EQ(f.stream->flushes, 1);

    Fixture empty;
    ASSERT_TRUE(run(send_device_plist(empty.conn, PlistValue(PlistDictionary{}))).ok());
    std::string e(empty.stream->written.begin() + 4, empty.stream->written.end());
    EXPECT_NE(e.find("<dict/>"), std::string::npos);
    EXPECT_EQ(empty.stream->writes, 1) << "the length and the body leave in one write";
}

TEST(DeviceConnection, ReadAcceptsXmlAndBinaryAlike) {
    PlistDictionary d;
    d.insert("Request", PlistValue("GetValue"));
    d.insert("Value", PlistValue(std::uint64_t{17}));
    auto x = read_reply(xml_frame(d));
    auto b = read_reply(frame(encode_plist_binary(PlistValue(d))));
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*x, d);
    EXPECT_EQ(*b, d);
}

TEST(DeviceConnection, MalformedFramesFail) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> wire;
        DeviceErrorKind kind;
    };
    std::vector<Case> cases{
        {"empty body", frame({}), DeviceErrorKind::Plist},
        {"short body", frame(bytes_of("<a/>")), DeviceErrorKind::Plist},
        {"not a plist", frame(bytes_of("hello there, device")), DeviceErrorKind::Plist},
        {"array root", frame(encode_plist_xml(PlistValue(PlistArray{PlistValue("x")}))), DeviceErrorKind::Plist},
        {"eof inside length", {0, 0}, DeviceErrorKind::Socket},
        {"eof inside body", {0, 0, 0, 20, '<', '?'}, DeviceErrorKind::Socket},
        // Bounded before allocating: 4 GiB - 1 announced, nothing sent.
        {"oversized", {0xFF, 0xFF, 0xFF, 0xFF}, DeviceErrorKind::UnexpectedResponse},
        {"just over the limit", {0x01, 0x00, 0x00, 0x01}, DeviceErrorKind::UnexpectedResponse},
    };
    for (const auto& c : cases) {
        auto r = read_reply(c.wire);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().debug_string();
    }
    auto eof = read_reply({0, 0});
    ASSERT_NE(eof.error().io_error(), nullptr);
    EXPECT_EQ(eof.error().io_error()->kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(eof.error().io_error()->message, "early eof");
}

TEST(DeviceConnection, ErrorRepliesBecomeFailures) {
    auto dict = [](std::initializer_list<PlistEntry> e) { return PlistDictionary(e); };
    struct Case {
        PlistDictionary reply;
        DeviceErrorKind kind;
        std::string text;  // for kinds that carry one
    };
    std::vector<Case> cases{
        {dict({{"Error", PlistValue("InvalidHostID")}}), DeviceErrorKind::InvalidHostID, ""},
        {dict({{"Error", PlistValue("DeviceLocked")}}), DeviceErrorKind::DeviceLocked, ""},
        {dict({{"Error", PlistValue(7)}}), DeviceErrorKind::UnknownErrorType, "7"},
        {dict({{"Error", PlistValue(7)}, {"ErrorString", PlistValue("DeviceLocked")}}), DeviceErrorKind::DeviceLocked,
         ""},
        {dict({{"Error", PlistValue("Oops")}, {"ErrorDescription", PlistValue("it broke")}}),
         DeviceErrorKind::UnknownErrorType, "Oops (it broke)"},
        {dict({{"Error", PlistValue("Oops")}}), DeviceErrorKind::UnknownErrorType, "Oops"},
        {dict({{"Error", PlistValue(true)}}), DeviceErrorKind::UnexpectedResponse,
         "error value is not a string or integer"},
    };
    for (const auto& c : cases) {
        auto r = read_reply(xml_frame(c.reply));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug_string();
        if (!c.text.empty()) {
            ASSERT_NE(r.error().text(), nullptr);
            EXPECT_EQ(*r.error().text(), c.text);
        }
    }
    LogCapture log;
    (void)read_reply(xml_frame(dict({{"Error", PlistValue(true)}})));
    EXPECT_TRUE(log.sink().contains("Error is not a string or integer from read_plist: "));
}

TEST(DeviceConnection, DebugDumpsWithholdSecrets) {
    LogCapture log;
    Fixture f;
    PlistDictionary record;
    record.insert("HostPrivateKey", PlistValue::data(bytes_of("-----BEGIN PRIVATE KEY----- secret")));
    record.insert("EscrowBag", PlistValue::data(bytes_of("escrow-secret")));
    PlistDictionary msg;
    msg.insert("PairRecordData", PlistValue::data(bytes_of("pair-secret")));
    msg.insert("Nested", PlistValue(record));
    msg.insert("Request", PlistValue("Pair"));
    ASSERT_TRUE(run(send_device_plist(f.conn, PlistValue(msg))).ok());
    f.stream->feed(xml_frame(msg));
    ASSERT_TRUE(run(read_device_plist(f.conn)).ok());
    int dumps = 0;
    for (const auto& e : log.sink().events()) {
        if (e.message.find("plist: ") == std::string::npos) continue;
        ++dumps;
        EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
        EXPECT_NE(e.message.find("<withheld>"), std::string::npos);
        EXPECT_NE(e.message.find("Pair"), std::string::npos);
    }
    EXPECT_EQ(dumps, 2);
}

TEST(DeviceConnection, NoStreamFailsEveryOperation) {
    DeviceConnection conn(nullptr, "x");
    EXPECT_EQ(run(send_device_plist(conn, PlistValue())).error().kind(), DeviceErrorKind::NoEstablishedConnection);
    EXPECT_EQ(run(read_device_plist(conn)).error().kind(), DeviceErrorKind::NoEstablishedConnection);
    EXPECT_EQ(run(read_device_bytes(conn, 0)).error().kind(), DeviceErrorKind::NoEstablishedConnection);
    EXPECT_EQ(run(send_raw_bytes(conn, {})).error().kind(), DeviceErrorKind::NoEstablishedConnection);

    Fixture f;
    auto none = run(read_device_bytes(f.conn, 0));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(f.stream->reads, 0);
    DeviceStreamPtr s = take_device_socket(std::move(f.conn));
    EXPECT_NE(s, nullptr);
}

TEST(DeviceConnection, RawReadsAreExactAndGrowWithTheData) {
    Fixture f;
    f.stream->read_chunk = 1000;
    std::vector<std::uint8_t> data(3 * 1024 * 1024 + 5);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
    f.stream->feed(data);
    f.stream->feed({9, 9});
    auto r = run(read_device_bytes(f.conn, data.size()));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, data);
    EXPECT_EQ(f.stream->input.size(), 2u);  // nothing beyond the count is taken

    Fixture short_stream;
    short_stream.stream->feed({1, 2, 3});
    auto s = run(read_device_bytes(short_stream.conn, 1 << 30));  // huge claim, 3 bytes sent
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().io_error()->message, "early eof");
}

TEST(DeviceConnection, RawWritesGoInPiecesAndFlushOnce) {
    struct Case {
        std::size_t size;
        std::vector<std::string> traces;
    };
    std::vector<Case> cases{
        {0, {}},
        {65536, {"Writing 0/0"}},
        {65537, {"Writing 0/1", "Writing 1/1"}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Fixture f;
        f.stream->write_chunk = 10000;  // each piece needs several writes
        std::vector<std::uint8_t> data(c.size, 0xAB);
        ASSERT_TRUE(run(send_raw_bytes(f.conn, data)).ok());
        EXPECT_EQ(f.stream->written, data);
        EXPECT_EQ(f.stream->flushes, 1);
        std::vector<std::string> traces;
        for (const auto& e : log.sink().events())
            if (e.level == veltrani::log::Level::Trace) traces.push_back(e.message);
        EXPECT_EQ(traces, c.traces) << c.size;
    }
}

TEST(DeviceConnection, RsdCheckin) {
    auto reply = [](const char* request) {
        PlistDictionary d;
        if (request) d.insert("Request", PlistValue(request));
        return xml_frame(d);
    };
    struct Case {
        std::vector<std::vector<std::uint8_t>> replies;
        std::string failure;  // empty: success
    };
    std::vector<Case> cases{
        {{reply("RSDCheckin"), reply("StartService")}, ""},
        {{reply("StartService")}, "RSDCheckin request field mismatch"},
        {{reply(nullptr)}, "missing Request field in RSDCheckin response"},
        {{reply("RSDCheckin"), reply("Other")}, "StartService request field mismatch"},
        {{reply("RSDCheckin"), reply(nullptr)}, "missing Request field in StartService response"},
    };
    for (const auto& c : cases) {
        Fixture f;
        for (const auto& r : c.replies) f.stream->feed(r);
        auto r = run(rsd_checkin(f.conn));
        if (c.failure.empty()) {
            EXPECT_TRUE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), DeviceErrorKind::UnexpectedResponse);
            EXPECT_EQ(*r.error().text(), c.failure);
        }
        std::vector<std::uint8_t> sent(f.stream->written.begin() + 4, f.stream->written.end());
        auto req = parse_plist_value(ByteSpan(sent));
        ASSERT_TRUE(req.ok());
        const PlistDictionary* d = req->as_dict();
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->size(), 3u);
        EXPECT_EQ(d->entry(0).key, "Label");
        EXPECT_EQ(*d->get_string("Label"), "veltrani-gps");
        EXPECT_EQ(*d->get_string("ProtocolVersion"), "2");
        EXPECT_EQ(*d->get_string("Request"), "RSDCheckin");
    }
}

TEST(DeviceConnection, PackedValuesAreLittleEndian) {
    std::vector<std::uint64_t> v{1, 0x0102030405060708ull};
    EXPECT_EQ(pack_u64_values(v), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
}
