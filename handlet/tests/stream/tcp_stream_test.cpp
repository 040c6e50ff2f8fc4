// TCP streams to the phone's services: small requests leave at once.
#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <asio.hpp>

#include "handlet/stream/tcp_stream.hpp"
#include "veltrani/async/runtime.hpp"

namespace {

TEST(TcpStream, ConnectTurnsOffNagle) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::unique_ptr<handlet::TcpStream> stream;
    veltrani::testing::run(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await handlet::TcpStream::connect(acceptor.local_endpoint());
            if (r) stream = std::move(r).value();
        }(),
        std::chrono::seconds(5));
    ASSERT_TRUE(stream);
    asio::ip::tcp::no_delay option;
    stream->socket().get_option(option);
    EXPECT_TRUE(option.value());
}

}  // namespace
