// The stack over an in-memory tunnel whose far end the test writes by hand:
// what arrives that is not a packet for us is dropped and counted, and the
// connections carry on; a tunnel given up ends its stream at once.
#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <asio.hpp>

#include <optional>
#include <string>

#include "handlet/tcpip/stack.hpp"
#include "veltrani/testing/memory_stream.hpp"

using namespace handlet::tcpip;
using namespace std::chrono_literals;
namespace f = handlet::tcpip::tcp_flag;

namespace {

IpAddress stack_addr(const char* text) { return *parse_ip_address(text); }

// Reads one whole packet the stack wrote.
asio::awaitable<std::optional<TcpPacket>> next_packet(handlet::testing::MemoryStream& peer,
                                                      std::vector<std::uint8_t>& pending,
                                                      std::vector<std::uint8_t>& holder) {
    for (;;) {
        auto len = packet_length(pending);
        if (len.status == PacketLength::Status::Complete) {
            holder.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(len.length));
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(len.length));
            auto parsed = parse_tcp_packet(holder);
            co_return parsed.packet;
        }
        if (len.status == PacketLength::Status::Invalid) co_return std::nullopt;
        std::vector<std::uint8_t> buf(4096);
        auto r = co_await peer.read(buf);
        if (!r || *r == 0) co_return std::nullopt;
        pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
}

TEST(TcpStack, ForeignAndUnreadableBytesOnTheTunnelAreDroppedAndCounted) {
    asio::io_context io;
    auto pair = handlet::testing::make_memory_stream_pair(io.get_executor());
    auto& peer = *pair.peer;
    StackOptions options;
    options.local = stack_addr("fd00::1");
    options.peer = stack_addr("fd00::2");
    TcpStack stack = TcpStack::start(io.get_executor(), std::move(pair.client), options);

    std::string received;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> pending, holder;
            auto syn = co_await next_packet(peer, pending, holder);
            if (!syn || !syn->tcp.has(f::syn)) {
                ADD_FAILURE() << "no SYN";
                co_return;
            }
            // IPv4, IPv6 for someone else, then bytes of a version the stack
            // cannot size (skipped up to the next packet for us): none is ours.
            std::vector<std::uint8_t> wire;
            TcpHeader stray;
            stray.src_port = 80;
            stray.dst_port = syn->tcp.src_port;
            stray.flags = f::ack;
            build_tcp_packet(wire, stack_addr("10.0.0.2"), stack_addr("10.0.0.1"), stray, {});
            build_tcp_packet(wire, stack_addr("fd00::9"), stack_addr("fd00::1"), stray, {});
            for (std::uint8_t b : {0x50, 0x00, 0x00, 0x28, 0xde, 0xad, 0xbe, 0xef, 0x60, 0x01, 0x02}) wire.push_back(b);
            TcpHeader h;
            h.src_port = 80;
            h.dst_port = syn->tcp.src_port;
            h.seq = 5000;
            h.ack = syn->tcp.seq + 1;
            h.flags = f::syn | f::ack;
            h.window = 65535;
            h.mss = 1400;
            build_tcp_packet(wire, options.peer, options.local, h, {});
            h.seq = 5001;
            h.flags = f::ack | f::psh;
            h.mss = 0;
            const std::string hello = "hello";
            build_tcp_packet(wire, options.peer, options.local, h,
                             Bytes(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
            // Handed over in small pieces: the skipping must survive partial reads.
            for (std::size_t i = 0; i < wire.size(); i += 7)
                peer.push(handlet::ByteSpan(wire).subspan(i, std::min<std::size_t>(7, wire.size() - i)));
        },
        asio::detached);
    // The stack runs on once the client is done.
    veltrani::testing::run_until_done(
        io,
        [&]() -> asio::awaitable<void> {
            auto s = co_await stack.connect(80);
            if (!s) {
                ADD_FAILURE() << "connect failed: " << s.error().message;
                done = true;
                co_return;
            }
            std::vector<std::uint8_t> buf(16);
            auto r = co_await (*s)->read(buf);
            if (r) received.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
            done = true;
        }(),
        2s);
    EXPECT_TRUE(done);
    EXPECT_EQ(received, "hello");
    EXPECT_FALSE(stack.failure().has_value());
    EXPECT_EQ(stack.dropped_packets(), 3u);
}

// The tunnel's stream, telling when it was aborted.
class AbortSeen final : public handlet::DeviceStream {
public:
    AbortSeen(handlet::DeviceStreamPtr inner, int& aborts) : inner_(std::move(inner)), aborts_(aborts) {}
    asio::awaitable<handlet::IoResult<std::size_t>> read(handlet::MutableByteSpan b) override {
        return inner_->read(b);
    }
    asio::awaitable<handlet::IoResult<std::size_t>> write(handlet::ByteSpan b) override { return inner_->write(b); }
    asio::awaitable<handlet::IoResult<void>> flush() override { return inner_->flush(); }
    asio::awaitable<handlet::IoResult<void>> shutdown() override { return inner_->shutdown(); }
    asio::awaitable<handlet::IoResult<std::size_t>> write_vectored(std::span<const handlet::ByteSpan> b) override {
        return inner_->write_vectored(b);
    }
    bool supports_vectored_write() const override { return false; }
    std::string describe() const override { return "abort-seen"; }
    void abort() override { ++aborts_; }

private:
    handlet::DeviceStreamPtr inner_;
    int& aborts_;
};

// Given up, or failed beneath, the stack aborts its tunnel stream there and
// then, before its tasks have wound down: a carrier kept until then would
// leave what it queued to the system, which delivers it when the phone
// comes back.
TEST(TcpStack, AStackGivenUpOrFailedEndsItsTunnelStreamAtOnce) {
    for (const bool given_up : {true, false}) {
        SCOPED_TRACE(given_up ? "given up" : "failed beneath");
        asio::io_context io;
        auto pair = handlet::testing::make_memory_stream_pair(io.get_executor());
        int aborts = 0;
        StackOptions options;
        options.local = stack_addr("fd00::1");
        options.peer = stack_addr("fd00::2");
        std::optional<TcpStack> stack;
        stack.emplace(TcpStack::start(io.get_executor(),
                                      std::make_unique<AbortSeen>(std::move(pair.client), aborts), options));
        io.poll();
        EXPECT_EQ(aborts, 0);
        if (given_up) {
            stack.reset();
        } else {
            pair.peer->close_output();
            for (int i = 0; i < 100 && !stack->failure(); ++i) io.poll();
            ASSERT_TRUE(stack->failure().has_value());
        }
        EXPECT_EQ(aborts, 1);
        io.poll();
        EXPECT_EQ(aborts, 1);
    }
}

}  // namespace
