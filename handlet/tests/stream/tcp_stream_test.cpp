// TCP streams to the phone's services: small requests leave at once, and a
// stream that always has data still lets the other tasks run.
#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <asio.hpp>

#include "handlet/stream/tcp_stream.hpp"
#include "veltrani/async/runtime.hpp"

namespace {

// A stream connected to `acceptor` on `io`; null when the connect failed.
std::unique_ptr<handlet::TcpStream> connect_to(asio::io_context& io, asio::ip::tcp::acceptor& acceptor) {
    std::unique_ptr<handlet::TcpStream> stream;
    veltrani::testing::run(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await handlet::TcpStream::connect(acceptor.local_endpoint());
            if (r) stream = std::move(r).value();
        }(),
        std::chrono::seconds(5));
    return stream;
}

TEST(TcpStream, ConnectTurnsOffNagle) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::unique_ptr<handlet::TcpStream> stream = connect_to(io, acceptor);
    ASSERT_TRUE(stream);
    asio::ip::tcp::no_delay option;
    stream->socket().get_option(option);
    EXPECT_TRUE(option.value());
}

// Reads and writes the socket can take at once finish on the spot, but a
// reader whose socket always has data must still give way to the other tasks
// of its thread within a few reads; the bytes come through whole either way.
TEST(TcpStream, AReaderThatNeverWaitsStillLetsOtherTasksRun) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket peer(io);
    std::unique_ptr<handlet::TcpStream> stream = connect_to(io, acceptor);
    ASSERT_TRUE(stream);
    peer = acceptor.accept();
    // Far more than the reads below take, queued before they start.
    std::vector<std::uint8_t> sent(256 * 1024);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
    asio::write(peer, asio::buffer(sent));

    int reads = 0, reads_when_other_ran = -1;
    std::vector<std::uint8_t> got;
    veltrani::testing::run(
        io,
        [&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buf(1024);
            while (got.size() < sent.size()) {
                auto n = co_await stream->read(handlet::MutableByteSpan(buf));
                if (!n || *n == 0) break;
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
                // Another task, ready from the first read on.
                if (reads++ == 0) asio::post(io, [&] { reads_when_other_ran = reads; });
            }
        }(),
        std::chrono::seconds(5));
    EXPECT_EQ(got, sent);
    ASSERT_GE(reads_when_other_ran, 0);
    EXPECT_LE(reads_when_other_ran, 8);

    // The same for writes into a peer that takes them as fast as they come.
    std::vector<std::uint8_t> echoed(sent.size());
    int writes = 0, writes_when_other_ran = -1;
    asio::async_read(peer, asio::buffer(echoed), [](std::error_code, std::size_t) {});
    veltrani::testing::run(
        io,
        [&]() -> asio::awaitable<void> {
            for (std::size_t off = 0; off < sent.size();) {
                handlet::ByteSpan piece(sent.data() + off, std::min<std::size_t>(1024, sent.size() - off));
                auto n = co_await stream->write(piece);
                if (!n || *n == 0) break;
                off += *n;
                if (writes++ == 0) asio::post(io, [&] { writes_when_other_ran = writes; });
            }
        }(),
        std::chrono::seconds(5));
    io.restart();
    io.run_for(std::chrono::seconds(2));
    EXPECT_EQ(echoed, sent);
    ASSERT_GE(writes_when_other_ran, 0);
    EXPECT_LE(writes_when_other_ran, 8);
}

}  // namespace
