// The AFC client against the fake service: every operation, the packet
// numbering, chunking and the failure rules of replies.
#include <gtest/gtest.h>

#include <numeric>

#include "afc_fixture.hpp"
#include "veltrani/log.hpp"

namespace afc_test {
namespace {

using namespace handlet;

// Runs the AFC client against a fake device over a pair of in-memory streams and checks both the
// results and the requests that were sent. Tests normally prepare the fake's file tree, run one
// operation to its end and then inspect sent(), the recorded requests. Setting override_reply
// replaces the fake's answer, and an override that returns nothing leaves the answer to the fake.
// The two tests at the end work without the fixture, because they need a missing stream or a peer
// that hangs up.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // The i / 251 term breaks the 256-byte period of i * 31. Bytes one mebibyte apart then differ
    // by 81 or 82 modulo 256, so swapped or repeated chunks do not compare equal.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xFF);
    return v;
}

// One 8-byte protocol field, used both to build replies and to compare recorded header payloads.
std::vector<std::uint8_t> u64le(std::uint64_t v) {
    std::vector<std::uint8_t> out;
    append_afc_u64(out, v);
    return out;
}

// Collects log lines for the length of a scope. The destructor installs no sink rather than the
// earlier one, so captures must not be nested.
struct LogCapture {
    std::shared_ptr<veltrani::log::MemorySink> sink = std::make_shared<veltrani::log::MemorySink>();
    LogCapture() { veltrani::log::set_sink(sink); }
    ~LogCapture() { veltrani::log::set_sink(nullptr); }
};

// The steps build on each other: the new folder is the target of the rename, and the renamed file
// is the one removed.
TEST_F(AfcTest, FolderOperations) {
    fake.add_file("Documents/desired.json", bytes_of("{}"));
    fake.add_dir("Documents/controllers");

    auto names = run(afc_list_dir(*client, "Documents"));
    ASSERT_TRUE(names.ok()) << names.error().debug_string();
    // The listing includes the dot entries, and the client passes them on unfiltered.
    EXPECT_EQ(*names, (std::vector<std::string>{".", "..", "controllers", "desired.json"}));

    ASSERT_TRUE(run(afc_make_dir(*client, "Documents/routes")).ok());
    EXPECT_TRUE(fake.tree.at("Documents/routes").is_dir);

    ASSERT_TRUE(run(afc_rename_path(*client, "Documents/desired.json", "Documents/routes/d.json")).ok());
    EXPECT_FALSE(fake.tree.count("Documents/desired.json"));
    EXPECT_EQ(fake.tree.at("Documents/routes/d.json").data, bytes_of("{}"));

    ASSERT_TRUE(run(afc_remove_path(*client, "Documents/routes/d.json")).ok());
    EXPECT_FALSE(fake.tree.count("Documents/routes/d.json"));

    // Each request carries the bare path: no zero byte, empty payload.
    ASSERT_EQ(sent().size(), 4u);
    const std::pair<AfcOpcode, std::string> expected[] = {{AfcOpcode::ReadDir, "Documents"},
                                                          {AfcOpcode::MakeDir, "Documents/routes"},
                                                          {AfcOpcode::RemovePath, "Documents/routes/d.json"}};
    for (auto& [op, path] : expected) {
        // Looks requests up by operation, since the rename sits between them and is checked
        // separately below.
        auto it = std::find_if(sent().begin(), sent().end(), [&op = op](auto& r) { return r.op() == op; });
        ASSERT_NE(it, sent().end());
        EXPECT_EQ(it->header_text(), path);
        // The length counts the 40-byte header too: "Documents" has 9 characters, so the field is
        // 49. With no payload, the entire length is the same.
        EXPECT_EQ(it->header.header_payload_len, 40 + path.size());
        EXPECT_EQ(it->header.entire_len, it->header.header_payload_len);
    }
    // Rename ends both paths with a zero byte: 22 + 1 + 23 + 1 = 47. The explicit length is needed
    // because the string would otherwise stop at the first zero.
    EXPECT_EQ(sent()[2].header_text(), std::string("Documents/desired.json\0Documents/routes/d.json\0", 47));
}

// The smallest rename makes the layout easy to see: two letters and two zero bytes are 4 bytes,
// and 40 more for the header give 44.
TEST_F(AfcTest, RenameBetweenOneCharacterPaths) {
    fake.add_file("a", {});
    ASSERT_TRUE(run(afc_rename_path(*client, "a", "b")).ok());
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].header_payload, (std::vector<std::uint8_t>{'a', 0, 'b', 0}));
    EXPECT_EQ(sent()[0].header.header_payload_len, 44u);
    EXPECT_EQ(sent()[0].header.operation, 24u);
}

// One session serves all three requests, which shows that an error status leaves the stream
// usable.
TEST_F(AfcTest, DeviceStatusErrors) {
    auto missing = run(afc_remove_path(*client, "Documents/nope"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), DeviceError::afc(AfcErrorCode::ObjectNotFound));
    EXPECT_EQ(format_device_error(missing.error()), "afc error: Object not found");

    fake.add_dir("Documents/full");
    fake.add_file("Documents/full/x", {});
    auto not_empty = run(afc_remove_path(*client, "Documents/full"));
    ASSERT_FALSE(not_empty.ok());
    EXPECT_EQ(not_empty.error(), DeviceError::afc(AfcErrorCode::DirNotEmpty));

    // The folder still exists because the removal above was refused, so creating it again must
    // fail.
    auto exists = run(afc_make_dir(*client, "Documents/full"));
    ASSERT_FALSE(exists.ok());
    EXPECT_EQ(exists.error(), DeviceError::afc(AfcErrorCode::ObjectExists));
}

// Failed and successful requests alternate, and the four still carry 0, 1, 2 and 3. A number is
// not handed out again after a failure.
TEST_F(AfcTest, PacketNumbersAreUsedUpByFailedRequests) {
    ASSERT_FALSE(run(afc_remove_path(*client, "Documents/missing")).ok());
    ASSERT_TRUE(run(afc_make_dir(*client, "Documents/x")).ok());
    ASSERT_FALSE(run(afc_get_file_info(*client, "Documents/missing")).ok());
    ASSERT_TRUE(run(afc_list_dir(*client, "Documents")).ok());
    ASSERT_EQ(sent().size(), 4u);
    for (std::size_t i = 0; i < sent().size(); ++i) EXPECT_EQ(sent()[i].header.packet_num, i);
    EXPECT_EQ(client->next_packet_num(), 4u);
}

// Covers how the header payload of a status reply becomes a result. Zero is success, codes without
// a meaning of their own become UnknownError, and bytes after the first eight are ignored.
TEST_F(AfcTest, ReplyStatusCodes) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> header_payload;
        std::optional<DeviceError> error;
    };
    const std::vector<Case> cases = {
        {"success", u64le(0), std::nullopt},
        {"not found", u64le(8), DeviceError::afc(AfcErrorCode::ObjectNotFound)},
        {"gap code", u64le(27), DeviceError::afc(AfcErrorCode::UnknownError)},
        {"unknown code", u64le(99), DeviceError::afc(AfcErrorCode::UnknownError)},
        {"code 1", u64le(1), DeviceError::afc(AfcErrorCode::UnknownError)},
        {"own check code", u64le(36), DeviceError::afc(AfcErrorCode::MissingAttribute)},
        {"extra bytes ignored", [] { auto v = u64le(5); v.push_back(1); return v; }(),
         DeviceError::afc(AfcErrorCode::WriteError)},
        {"too short", {8, 0, 0, 0},
         DeviceError::unexpected_response("AFC error status response too short for error code")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps an earlier case's log line from satisfying the check
        // below.
        LogCapture log;
        fake.override_reply = [&](const RecordedRequest& r) { return raw_packet(1, r.header.packet_num, c.header_payload); };
        auto r = run(afc_make_dir(*client, "Documents/d"));
        if (!c.error) {
            EXPECT_TRUE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.error);
        }
        // The warning belongs to the short payload alone, so this also checks that it is absent in
        // the other cases.
        EXPECT_EQ(log.sink->contains("AFC returned error opcode, but not a code"), c.header_payload.size() < 8);
    }
}

TEST_F(AfcTest, RepliesOtherThanStatusCountAsSuccess) {
    // Neither the reply's operation nor its packet number is compared with the request.
    fake.override_reply = [](const RecordedRequest&) { return raw_packet(19, 1234, u64le(0), {1, 2, 3}); };
    EXPECT_TRUE(run(afc_remove_path(*client, "Documents/x")).ok());
}

// Each reply is a bare 40-byte header, although most announce 48 bytes or more. A client that went
// on to read the rest would wait for bytes that never come, and the run would end as a stall.
TEST_F(AfcTest, MalformedReplyHeadersFailBeforeReadingOn) {
    const std::uint64_t bad_magic = 0x1122334455667788ULL;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> reply;
        DeviceErrorKind kind;
        std::optional<AfcErrorCode> code;
    };
    // Writes the five header fields in wire order: magic, entire length, header payload length,
    // packet number (zero here) and operation.
    auto header = [](std::uint64_t magic, std::uint64_t entire, std::uint64_t hpl, std::uint64_t op) {
        std::vector<std::uint8_t> out;
        for (auto v : {magic, entire, hpl, std::uint64_t{0}, op}) append_afc_u64(out, v);
        return out;
    };
    const std::vector<Case> cases = {
        {"op 29", header(kAfcMagic, 48, 48, 29), DeviceErrorKind::Afc, AfcErrorCode::UnknownOpcode},
        {"op 34 and magic", header(bad_magic, 48, 48, 34), DeviceErrorKind::Afc, AfcErrorCode::UnknownOpcode},
        {"magic", header(bad_magic, 48, 48, 1), DeviceErrorKind::Afc, AfcErrorCode::InvalidMagic},
        {"hpl under 40", header(kAfcMagic, 48, 8, 2), DeviceErrorKind::UnexpectedResponse, std::nullopt},
        {"entire under hpl", header(kAfcMagic, 40, 48, 2), DeviceErrorKind::UnexpectedResponse, std::nullopt},
        {"over 64 MiB", header(kAfcMagic, 1ULL << 40, 48, 2), DeviceErrorKind::UnexpectedResponse, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session per case: after a failure the stream is out of step.
        TearDown();
        fake.requests.clear();
        SetUp();
        fake.override_reply = [&](const RecordedRequest&) { return c.reply; };
        auto r = run(afc_make_dir(*client, "Documents/d"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind);
        if (c.code) {
            EXPECT_EQ(r.error().afc_code(), c.code);
        }
    }
}

TEST_F(AfcTest, ReplyWithoutPayloadReadsNothingMore) {
    // entire_len == header_payload_len: the next packet starts right after the header payload.
    fake.override_reply = [](const RecordedRequest& r) -> std::optional<std::vector<std::uint8_t>> {
        // The two bytes lie in the header payload, not in the payload that holds the names, so the
        // listing is empty.
        if (r.op() == AfcOpcode::ReadDir) return raw_packet(2, r.header.packet_num, {7, 7});
        return std::nullopt;
    };
    auto names = run(afc_list_dir(*client, "Documents"));
    ASSERT_TRUE(names.ok());
    EXPECT_TRUE(names->empty());
    // Had the client read too much or too little before, this second exchange would be out of
    // step.
    EXPECT_TRUE(run(afc_make_dir(*client, "Documents/after")).ok());
}

// Follows a handle from opening to closing and checks the bytes of both requests.
TEST_F(AfcTest, OpenSendsModeAndBarePath) {
    const std::string path = "Documents/desired.json";  // 22 characters
    fake.add_file(path, bytes_of("{}"));
    auto file = run(open_afc_file(*client, path, AfcOpenMode::ReadOnly));
    ASSERT_TRUE(file.ok()) << file.error().debug_string();
    EXPECT_EQ(file->path(), path);
    EXPECT_FALSE(file->closed());
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].header.operation, 13u);
    // Eight bytes of mode and 22 of path make 30; the 40-byte header brings the length to 70.
    EXPECT_EQ(sent()[0].header_payload.size(), 30u);
    EXPECT_EQ(sent()[0].header.header_payload_len, 70u);
    EXPECT_EQ(std::vector<std::uint8_t>(sent()[0].header_payload.begin(), sent()[0].header_payload.begin() + 8),
              u64le(1));
    // The last byte is the final letter of ".json", so no zero byte follows the path.
    EXPECT_EQ(sent()[0].header_payload.back(), 'n');
    EXPECT_EQ(fake.open_files.count(file->handle()), 1u);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run(close_afc_file(std::move(*file))).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // a closed handle goes quietly
    EXPECT_TRUE(fake.open_files.empty());
    EXPECT_EQ(sent().back().op(), AfcOpcode::FileClose);
    EXPECT_EQ(sent().back().header_payload, u64le(3));
}

// A request made through a handle takes its number from the client that opened it: the open used
// 0, so this one carries 1.
TEST_F(AfcTest, FileRequestsGoOutOnTheHandlesClient) {
    fake.add_file("Documents/f", {});
    auto file = run(open_afc_file(*client, "Documents/f", AfcOpenMode::ReadOnly));
    ASSERT_TRUE(file.ok());
    auto hp = u64le(file->handle());
    auto size = u64le(0);
    hp.insert(hp.end(), size.begin(), size.end());
    auto reply = run(send_afc_file_request(*file, AfcOpcode::FileSetSize, hp));
    ASSERT_FALSE(reply.ok());  // the fake does not know it
    EXPECT_EQ(reply.error(), DeviceError::afc(AfcErrorCode::UnknownPacketType));
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].header.operation, 21u);
    EXPECT_EQ(sent()[1].header.packet_num, 1u);
    EXPECT_EQ(sent()[1].header_payload, hp);
    // A handle and a size take 8 bytes each, and 40 + 16 = 56.
    EXPECT_EQ(sent()[1].header.entire_len, 56u);
    ASSERT_TRUE(run(close_afc_file(std::move(*file))).ok());
}

TEST_F(AfcTest, OpenReplyTooShortForHandle) {
    LogCapture log;
    // Four bytes cannot hold the 8-byte handle, so the open must fail instead of returning a
    // handle made from part of a value.
    fake.override_reply = [](const RecordedRequest& r) { return raw_packet(14, r.header.packet_num, {1, 2, 3, 4}); };
    auto file = run(open_afc_file(*client, "Documents/x", AfcOpenMode::ReadOnly));
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error(),
              DeviceError::unexpected_response("AFC FileOpen response header payload too short for fd"));
    EXPECT_TRUE(log.sink->contains("Header payload fd is less than 8 bytes"));
}

// The read first asks for the position and the file's size, then fetches the rest in fixed steps.
// 3,000,000 bytes need three requests: two full ones and a last one that returns 902,848 bytes.
TEST_F(AfcTest, ReadsAWholeFileInMebibyteRequests) {
    const auto contents = pattern(3'000'000);
    fake.add_file("Documents/big.bin", contents);
    auto file = run(open_afc_file(*client, "Documents/big.bin", AfcOpenMode::ReadOnly));
    ASSERT_TRUE(file.ok());
    fake.requests.clear();

    auto data = run(read_afc_file(*file));
    ASSERT_TRUE(data.ok()) << data.error().debug_string();
    EXPECT_TRUE(*data == contents);

    ASSERT_EQ(sent().size(), 5u);
    EXPECT_EQ(sent()[0].op(), AfcOpcode::FileTell);
    EXPECT_EQ(sent()[0].header_payload, u64le(file->handle()));
    EXPECT_EQ(sent()[1].op(), AfcOpcode::GetFileInfo);
    EXPECT_EQ(sent()[1].header_text(), "Documents/big.bin");
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(sent()[i].op(), AfcOpcode::Read);
        auto hp = u64le(file->handle());
        // Each request asks for a full mebibyte, even the last one, where less is left.
        auto len = u64le(1048576);
        hp.insert(hp.end(), len.begin(), len.end());
        EXPECT_EQ(sent()[i].header_payload, hp);
        EXPECT_TRUE(sent()[i].payload.empty());
    }
    ASSERT_TRUE(run(close_afc_file(std::move(*file))).ok());
}

// 2500 bytes with a limit of 1000 arrive as 1000, 1000 and 500, hence three requests.
TEST_F(AfcTest, ReadShortRepliesAreCollected) {
    // A device may answer with fewer bytes than asked; the read goes on until the size is reached.
    fake.read_reply_limit = 1000;
    fake.add_file("Documents/f", pattern(2500));
    auto file = run(open_afc_file(*client, "Documents/f", AfcOpenMode::ReadOnly));
    ASSERT_TRUE(file.ok());
    auto data = run(read_afc_file(*file));
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(*data, pattern(2500));
    EXPECT_EQ(fake.count(AfcOpcode::Read), 3u);
    ASSERT_TRUE(run(close_afc_file(std::move(*file))).ok());
}

// The position comes from a forged FileTell reply. At 4096 in a 10-byte file an unsigned
// subtraction would wrap to a huge remainder, so the client has to see that nothing is left.
TEST_F(AfcTest, ReadWithNothingToReadSendsNoReadRequest) {
    struct Case {
        const char* name;
        std::size_t size;
        std::uint64_t position;
    };
    for (const Case c : {Case{"empty file", 0, 0}, Case{"at the end", 10, 10}, Case{"beyond the end", 10, 4096}}) {
        SCOPED_TRACE(c.name);
        fake.requests.clear();
        fake.add_file("Documents/f", pattern(c.size));
        auto file = run(open_afc_file(*client, "Documents/f", AfcOpenMode::ReadOnly));
        ASSERT_TRUE(file.ok());
        fake.override_reply = [&](const RecordedRequest& r) -> std::optional<std::vector<std::uint8_t>> {
            if (r.op() == AfcOpcode::FileTell) return raw_packet(19, r.header.packet_num, u64le(c.position));
            return std::nullopt;
        };
        auto data = run(read_afc_file(*file));
        // Removed before the case ends, because the lambda refers to the loop variable.
        fake.override_reply = nullptr;
        ASSERT_TRUE(data.ok());
        EXPECT_TRUE(data->empty());
        EXPECT_EQ(fake.count(AfcOpcode::FileTell), 1u);
        EXPECT_EQ(fake.count(AfcOpcode::GetFileInfo), 1u);
        EXPECT_EQ(fake.count(AfcOpcode::Read), 0u);
        ASSERT_TRUE(run(close_afc_file(std::move(*file))).ok());
    }
}

// Each case spoils one step of reading a 100-byte file and names the error that must end it. An
// empty reply before the end matters most: asking again could go on forever.
TEST_F(AfcTest, ReadEndsOnRepliesThatCannotFinish) {
    struct Case {
        const char* name;
        std::function<std::optional<std::vector<std::uint8_t>>(const RecordedRequest&)> reply;
        DeviceError error;
    };
    const std::vector<Case> cases = {
        {"tell too short",
         [](const RecordedRequest& r) -> std::optional<std::vector<std::uint8_t>> {
             if (r.op() == AfcOpcode::FileTell) return raw_packet(19, r.header.packet_num, {0, 0, 0});
             return std::nullopt;
         },
         DeviceError::unexpected_response("AFC FileTell response missing position bytes")},
        {"empty read before the end",
         [](const RecordedRequest& r) -> std::optional<std::vector<std::uint8_t>> {
             if (r.op() == AfcOpcode::Read) return raw_packet(2, r.header.packet_num, {});
             return std::nullopt;
         },
         DeviceError::unexpected_response("AFC Read returned no data before the end of the file")},
        {"more than the file holds",
         [](const RecordedRequest& r) -> std::optional<std::vector<std::uint8_t>> {
             // One byte more than the file's 100, the smallest excess there is.
             if (r.op() == AfcOpcode::Read) return raw_packet(2, r.header.packet_num, {}, pattern(101));
             return std::nullopt;
         },
         DeviceError::unexpected_response("AFC Read returned more data than the file holds")},
        {"read error status",
         [](const RecordedRequest& r) -> std::optional<std::vector<std::uint8_t>> {
             if (r.op() == AfcOpcode::Read) return status_packet(4, r.header.packet_num);
             return std::nullopt;
         },
         DeviceError::afc(AfcErrorCode::ReadError)},
        {"file info unusable",
         [](const RecordedRequest& r) -> std::optional<std::vector<std::uint8_t>> {
             // A key without a value, so no size can be taken from it.
             if (r.op() == AfcOpcode::GetFileInfo) return raw_packet(2, r.header.packet_num, {}, bytes_of("st_size"));
             return std::nullopt;
         },
         DeviceError::afc(AfcErrorCode::MissingAttribute)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fake.requests.clear();
        // Cleared ahead of the new session, so that the open below gets the fake's normal answer;
        // the faulty reply is installed only afterwards.
        fake.override_reply = nullptr;
        SetUp();
        fake.add_file("Documents/f", pattern(100));
        auto file = run(open_afc_file(*client, "Documents/f", AfcOpenMode::ReadOnly));
        ASSERT_TRUE(file.ok());
        fake.override_reply = c.reply;
        auto data = run(read_afc_file(*file));
        ASSERT_FALSE(data.ok());
        EXPECT_EQ(data.error(), c.error);
        fake.override_reply = nullptr;
        ::testing::internal::CaptureStderr();
        // Overwriting the result destroys the open handle, which reports itself on stderr; the
        // capture around it keeps that out of the test output.
        file = veltrani::err(DeviceError::timeout());  // abandon it: the session is out of step
        ::testing::internal::GetCapturedStderr();
    }
}

// Two sizes are at work: the data is cut into packets of at most one mebibyte, and each packet
// reaches the stream in smaller pieces. 2.5 MiB make two full packets and one of 524,288 bytes.
TEST_F(AfcTest, WritesInMebibyteChunksAndPiecesOf64KiB) {
    const auto contents = pattern(2'621'440);  // 2.5 MiB
    auto file = run(open_afc_file(*client, "Documents/.out.tmp", AfcOpenMode::WriteOnly));
    ASSERT_TRUE(file.ok()) << file.error().debug_string();
    EXPECT_EQ(std::vector<std::uint8_t>(sent()[0].header_payload.begin(), sent()[0].header_payload.begin() + 8),
              u64le(3));
    fake.requests.clear();
    // Forgets what the open wrote, so the totals below count write packets alone.
    pair.to_peer->write_sizes.clear();

    ASSERT_TRUE(run(write_afc_file(*file, contents)).ok());
    ASSERT_EQ(sent().size(), 3u);
    const std::size_t chunk_sizes[] = {1048576, 1048576, 524288};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent()[i].op(), AfcOpcode::Write);
        EXPECT_EQ(sent()[i].header_payload, u64le(file->handle()));
        EXPECT_EQ(sent()[i].payload.size(), chunk_sizes[i]);
    }
    EXPECT_TRUE(fake.tree.at("Documents/.out.tmp").data == contents);

    // Each packet reached the stream in pieces of at most 65,536 bytes.
    const auto& writes = pair.to_peer->write_sizes;
    EXPECT_TRUE(std::all_of(writes.begin(), writes.end(), [](std::size_t n) { return n <= 65536; }));
    // Each of the three packets adds 48 bytes to the data, 40 of header and 8 of handle.
    EXPECT_EQ(std::accumulate(writes.begin(), writes.end(), std::size_t{0}), 3 * 48 + contents.size());

    fake.requests.clear();
    // An empty write succeeds without sending a request.
    ASSERT_TRUE(run(write_afc_file(*file, {})).ok());
    EXPECT_TRUE(sent().empty());
    ASSERT_TRUE(run(close_afc_file(std::move(*file))).ok());
}

// The second of three chunks is refused, so the third is not sent. What was accepted before stays
// in the file, and a caller has to expect a partly written one.
TEST_F(AfcTest, FailedChunkEndsTheWrite) {
    auto file = run(open_afc_file(*client, "Documents/out", AfcOpenMode::WriteOnly));
    ASSERT_TRUE(file.ok());
    int writes = 0;
    fake.override_reply = [&](const RecordedRequest& r) -> std::optional<std::vector<std::uint8_t>> {
        // The counter rises for writes alone, because the left side of the && is tested first.
        if (r.op() == AfcOpcode::Write && ++writes == 2) return status_packet(18, r.header.packet_num);
        return std::nullopt;
    };
    auto r = run(write_afc_file(*file, pattern(3 * 1048576)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), DeviceError::afc(AfcErrorCode::NoSpaceLeft));
    EXPECT_EQ(fake.count(AfcOpcode::Write), 2u);
    EXPECT_EQ(fake.tree.at("Documents/out").data.size(), 1048576u);  // the first chunk stays written
    ::testing::internal::CaptureStderr();
    file = veltrani::err(DeviceError::timeout());
    ::testing::internal::GetCapturedStderr();
}

// Sends and reads in separate steps to look at the stream in between. The 48 bytes of header and
// handle plus 99,952 of data make 100,000, split into 65,536 and 34,464, with one flush after
// both.
TEST_F(AfcTest, A100000BytePacketGoesOutInTwoPieces) {
    AfcPacket packet = client->build_request(AfcOpcode::Write, u64le(3), pattern(100'000 - 48));
    ASSERT_EQ(packet.header.entire_len, 100'000u);
    fake.override_reply = [](const RecordedRequest& r) { return status_packet(0, r.header.packet_num); };
    ASSERT_TRUE(run(send_afc_packet(*client, packet)).ok());
    EXPECT_EQ(pair.to_peer->write_sizes, (std::vector<std::size_t>{65536, 34464}));
    EXPECT_EQ(pair.to_peer->flushes, 1u);
    auto reply = run(read_afc_packet(*client));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->header.operation, 1u);
    // The recorded request is inspected after the reply has been read, when the fake is certain to
    // have taken it in.
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].payload, pattern(100'000 - 48));
}

// Dropping an open handle writes a line to stderr but sends no close request, so the device still
// has the file open.
TEST_F(AfcTest, HandleReleasedWithoutCloseSaysSoAndSendsNothing) {
    fake.add_file("Documents/route.json", bytes_of("[]"));
    {
        auto file = run(open_afc_file(*client, "Documents/route.json", AfcOpenMode::ReadOnly));
        ASSERT_TRUE(file.ok());
        AfcFileHandle moved = std::move(*file);  // a moved-from handle stays silent
        ::testing::internal::CaptureStderr();
        // Destroys the moved-from handle, which no longer stands for an open file and so has
        // nothing to report.
        file = veltrani::err(DeviceError::timeout());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ::testing::internal::CaptureStderr();
    }
    // The second capture began inside the block, so it holds what the handle named moved wrote
    // when it was destroyed at the closing brace.
    std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("dropped without being closed"), std::string::npos);
    EXPECT_NE(line.find("(Documents/route.json)\n"), std::string::npos);
    EXPECT_EQ(fake.count(AfcOpcode::FileClose), 0u);
    EXPECT_EQ(sent().size(), 1u);
}

// Closing consumes the handle even when the device refuses. The caller gets the error, stderr gets
// the line with the path, and there is no handle left to try again with.
TEST_F(AfcTest, FailedCloseStillReleasesTheHandle) {
    fake.add_file("Documents/f", {});
    auto file = run(open_afc_file(*client, "Documents/f", AfcOpenMode::ReadOnly));
    ASSERT_TRUE(file.ok());
    fake.override_reply = [](const RecordedRequest& r) { return status_packet(7, r.header.packet_num); };
    ::testing::internal::CaptureStderr();
    auto closed = run(close_afc_file(std::move(*file)));
    std::string line = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), DeviceError::afc(AfcErrorCode::InvalidArg));
    EXPECT_NE(line.find("(Documents/f)"), std::string::npos);
    EXPECT_FALSE(file->valid());
}

TEST_F(AfcTest, FileInfoFromTheDevice) {
    fake.add_file("Documents/f", pattern(1234));
    auto info = run(afc_get_file_info(*client, "Documents/f"));
    ASSERT_TRUE(info.ok()) << info.error().debug_string();
    EXPECT_EQ(info->size, 1234u);
    EXPECT_EQ(info->blocks, 3u);
    EXPECT_EQ(info->file_type, "S_IFREG");
    // Seconds and the remaining nanoseconds are kept as separate numbers.
    EXPECT_EQ(info->modified, (AfcTime{1700000000, 123456789}));
    EXPECT_EQ(info->creation, (AfcTime{1600000000, 0}));
    EXPECT_EQ(sent()[0].header_text(), "Documents/f");
}

// The first request would carry number 0. The counter stands at 1 afterwards although nothing
// could be sent.
TEST(AfcNoStream, EveryRequestFailsWithoutAStream) {
    asio::io_context ctx;
    AfcClient client(make_connection(nullptr));
    auto r = run_until_done(ctx, afc_make_dir(client, "Documents/x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), DeviceError::no_established_connection());
    EXPECT_EQ(client.next_packet_num(), 1u);  // the number is taken before sending
}

TEST(AfcStreamEnd, EarlyEndOfStreamIsSocketError) {
    asio::io_context ctx;
    auto pair = make_stream_pair(ctx.get_executor());
    // A peer that answers with half a header and hangs up.
    auto peer = [](std::unique_ptr<MemoryStream> s) -> asio::awaitable<void> {
        // Listing an empty path sends a bare header, so these 40 bytes are the whole request.
        std::vector<std::uint8_t> request(40);
        co_await peer_read_exact(*s, request.data(), request.size());
        co_await peer_write_all(*s, std::vector<std::uint8_t>(20, 0));
    };
    asio::co_spawn(ctx, peer(std::move(pair.peer)), asio::detached);
    AfcClient client(make_connection(std::move(pair.client)));
    auto r = run_until_done(ctx, afc_list_dir(client, ""));
    ASSERT_FALSE(r.ok());
    // The 20 zero bytes would also fail as a magic, but the header is not complete, so the result
    // is a socket error.
    EXPECT_EQ(r.error().kind(), DeviceErrorKind::Socket);
}

}  // namespace
}  // namespace afc_test
