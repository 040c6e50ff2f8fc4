// TCP streams to the phone's services: small requests leave at once, a
// stream that always has data still lets the other tasks run, and what we
// give up of a connection to the phone across the network is not left to
// the system to deliver later.
#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <asio.hpp>

#include "handlet/stream/tcp_stream.hpp"
#include "veltrani/async/runtime.hpp"
#include "veltrani/platform/tcp_options.hpp"

namespace {

// A stream connected to `acceptor` on `io` (as to the phone across the
// network when `to_phone`); null when the connect failed.
std::unique_ptr<handlet::TcpStream> connect_to(asio::io_context& io, asio::ip::tcp::acceptor& acceptor,
                                               bool to_phone = false) {
    std::unique_ptr<handlet::TcpStream> stream;
    veltrani::testing::run(
        io,
        [&]() -> asio::awaitable<void> {
            auto connecting = to_phone ? handlet::TcpStream::connect_to_phone(acceptor.local_endpoint())
                                       : handlet::TcpStream::connect(acceptor.local_endpoint());
            auto r = co_await std::move(connecting);
            if (r) stream = std::move(r).value();
        }(),
        std::chrono::seconds(5));
    return stream;
}

veltrani::platform::NativeSocket native(handlet::TcpStream& stream) {
    return static_cast<veltrani::platform::NativeSocket>(stream.socket().native_handle());
}

// A connection to the phone across the network is reset when closed and
// given up by the system within the limit; one to the computer's own usbmux
// service, which acknowledges at once, keeps the system's ordinary close.
TEST(TcpStream, ConnectionsToThePhoneAcrossTheNetworkAreBoundedAndUsbmuxsAreNot) {
    for (const bool to_phone : {false, true}) {
        SCOPED_TRACE(to_phone ? "to the phone" : "to usbmux");
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        std::unique_ptr<handlet::TcpStream> stream = connect_to(io, acceptor, to_phone);
        ASSERT_TRUE(stream);
        asio::ip::tcp::no_delay nodelay;
        stream->socket().get_option(nodelay);
        EXPECT_TRUE(nodelay.value());
        asio::socket_base::keep_alive keep_alive;
        stream->socket().get_option(keep_alive);
        EXPECT_EQ(keep_alive.value(), to_phone);
        EXPECT_EQ(veltrani::platform::discards_unsent_on_close(native(*stream)).value(), to_phone);
#if !defined(_WIN32)
        EXPECT_EQ(veltrani::platform::unacknowledged_limit(native(*stream)).value(),
                  to_phone ? std::chrono::milliseconds(handlet::kPhoneAckLimit) : std::chrono::milliseconds(0));
#endif
        asio::ip::tcp::socket peer = acceptor.accept();
    }
    EXPECT_LE(handlet::kPhoneAckLimit, std::chrono::seconds(15));
}

// Aborted, a connection is reset: the peer hears no orderly end, and what
// it had not read is thrown away; the stream fails from then on.
TEST(TcpStream, AbortResetsTheConnection) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::unique_ptr<handlet::TcpStream> stream = connect_to(io, acceptor);
    ASSERT_TRUE(stream);
    asio::ip::tcp::socket peer = acceptor.accept();
    const std::uint8_t bytes[64] = {};
    std::error_code ec;
    stream->socket().write_some(asio::buffer(bytes), ec);
    ASSERT_FALSE(ec);
    stream->abort();
    std::uint8_t got[256];
    std::size_t total = 0;
    while (!ec) total += peer.read_some(asio::buffer(got), ec);
    EXPECT_EQ(ec, asio::error::connection_reset) << ec.message() << " after " << total << " bytes";
    bool failed = false;
    veltrani::testing::run(
        io,
        [&]() -> asio::awaitable<void> {
            std::uint8_t buf[8];
            auto r = co_await stream->read(handlet::MutableByteSpan(buf));
            failed = !r;
        }(),
        std::chrono::seconds(5));
    EXPECT_TRUE(failed);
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
