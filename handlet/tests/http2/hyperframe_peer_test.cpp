// The client against an independent HTTP/2 peer written with hyperframe, over
// a loopback TCP connection.
#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <asio.hpp>

#include <cstdio>
#include <string>

#include "error_text.hpp"
#include "handlet/http2/client.hpp"

namespace handlet {
namespace {

// Just enough of a TCP DeviceStream for this test.
class LoopbackStream final : public DeviceStream {
public:
    explicit LoopbackStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    // End of file becomes a successful read of 0 bytes, while any other failure becomes an
    // IoError. redirect_error puts failures in ec instead of throwing them through co_await.
    asio::awaitable<IoResult<std::size_t>> read(MutableByteSpan buffer) override {
        asio::error_code ec;
        const auto n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return veltrani::err(IoError::from(ec));
        co_return n;
    }
    // May accept fewer bytes than offered; the caller has to send the rest, going by the returned
    // count.
    asio::awaitable<IoResult<std::size_t>> write(ByteSpan bytes) override {
        asio::error_code ec;
        const auto n = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return veltrani::err(IoError::from(ec));
        co_return n;
    }
    asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
    asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
    asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteSpan> buffers) override {
        // Writing just the first buffer is a valid short write, since the returned count covers
        // only its bytes.
        co_return co_await write(buffers.empty() ? ByteSpan{} : buffers.front());
    }
    bool supports_vectored_write() const override { return false; }
    std::string describe() const override { return "loopback"; }

private:
    asio::ip::tcp::socket socket_;
};

std::string fail_text(const DeviceResult<void>& r) { return r ? "success" : testing::http2_error_text(r.error()); }

TEST(Http2ClientAgainstHyperframe, SetUpWindowsReassemblyAndGoAway) {
    const std::string cmd = std::string(VELTRANI_PYTHON) + " " + VELTRANI_TEST_DIR + "/hyperframe_peer.py";
    FILE* peer = popen(cmd.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char line[256] = {};
    // The first output line is the peer's port. Waiting for it also keeps the connect from running
    // ahead of the peer's start.
    if (fgets(line, sizeof line, peer) == nullptr) {
        pclose(peer);
        FAIL() << "the hyperframe peer did not start";
    }
    const auto port = static_cast<unsigned short>(std::stoi(line));

    asio::io_context io;
    // The early co_returns after a failed send leave this text in place, so the final comparison
    // still fails.
    std::string outcome = "not run";
    // The coroutine reaches outcome, io and port through the lambda object, which lives until this
    // statement ends, so it must finish inside run().
    veltrani::testing::run(
        io,
        [&]() -> asio::awaitable<void> {
            asio::ip::tcp::socket socket(io);
            asio::error_code ec;
            co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                          asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                outcome = "tcp connect failed: " + ec.message();
                co_return;
            }
            auto connected = co_await Http2Client::connect(std::make_unique<LoopbackStream>(std::move(socket)));
            if (!connected) {
                outcome = "connect failed";
                co_return;
            }
            auto client = std::move(connected).value();
            std::vector<Http2Setting> entries{Http2Setting::max_concurrent_streams(kRemoteXpcMaxConcurrentStreams),
                                              Http2Setting::initial_window_size(kRemoteXpcInitialWindowSize)};
            if (!co_await client.send_settings(std::move(entries), 0, 0)) co_return;
            if (!co_await client.send_window_update(0, kRemoteXpcConnectionWindowIncrement)) co_return;
            if (!co_await open_http2_stream(client, 1)) co_return;

            // This read must come before the window check: it takes in the peer's settings, which
            // set stream 1's send window to the expected 5000.
            if (auto r = co_await read_http2_frame(client); !r) {
                outcome = "settings: " + fail_text(r);
                co_return;
            }
            EXPECT_EQ(client.stream_send_window(1), 5000);
            // At 40000 bytes the message is eight times the 5000-byte window, so it can go out
            // only as the peer grants more window.
            std::vector<std::uint8_t> message(40000);
            // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so byte 0 is
            // 0 but byte 256 is 1, and misplaced blocks show.
            for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
            if (auto r = co_await exchange_remote_xpc_frames(client, 1, message); !r) {
                outcome = "send: " + fail_text(r);
                co_return;
            }
            // The echo arrives in several frames; reassemble it from the queue.
            std::vector<std::uint8_t> echoed;
            // The queue is emptied before each new read, because parts of the echo may already
            // have arrived during the send, and a read too many would meet the go-away.
            while (echoed.size() < message.size()) {
                if (auto part = client.take_received(1)) {
                    echoed.insert(echoed.end(), part->begin(), part->end());
                } else if (auto r = co_await read_http2_frame(client); !r) {
                    outcome = "echo: " + fail_text(r);
                    co_return;
                }
            }
            EXPECT_EQ(echoed, message);
            // After the echo, the peer's go-away makes this read fail, and that failure is the
            // expected outcome.
            outcome = fail_text(co_await read_http2_frame(client));
        }());

    // Reads the peer's remaining output to its end before pclose() waits for the process to exit.
    std::string rest;
    while (fgets(line, sizeof line, peer) != nullptr) rest += line;
    const int status = pclose(peer);
    EXPECT_EQ(outcome, "go away packet received: done");
    EXPECT_EQ(rest, "ok\n");
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace handlet
