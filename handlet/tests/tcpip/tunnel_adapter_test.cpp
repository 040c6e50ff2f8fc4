// Starting the stack from a tunnel's grant: addresses and the segment size.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "handlet/tcpip/tunnel_adapter.hpp"

namespace {

// A tunnel stream that records its release and never delivers anything.
struct IdleStream final : handlet::DeviceStream {
    // The flag belongs to the test and must outlive the stream, whose destructor writes to it.
    explicit IdleStream(bool& released) : released_(released) {}
    ~IdleStream() override { released_ = true; }
    asio::awaitable<handlet::IoResult<std::size_t>> read(handlet::MutableByteSpan) override {
        // Cancelled, the wait throws operation_aborted like any stream's.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
        co_return veltrani::err(handlet::IoError::make(handlet::IoErrorKind::TimedOut, "idle for an hour"));
    }
    // Claims every byte as written, so the stack's output never blocks or fails here.
    asio::awaitable<handlet::IoResult<std::size_t>> write(handlet::ByteSpan b) override { co_return b.size(); }
    asio::awaitable<handlet::IoResult<void>> flush() override { co_return handlet::IoResult<void>{}; }
    asio::awaitable<handlet::IoResult<void>> shutdown() override { co_return handlet::IoResult<void>{}; }
    asio::awaitable<handlet::IoResult<std::size_t>> write_vectored(std::span<const handlet::ByteSpan>) override {
        co_return std::size_t{0};
    }
    bool supports_vectored_write() const override { return false; }
    std::string describe() const override { return "idle"; }
    bool& released_;
};

TEST(TunnelSegmentSize, FollowsTheMtu) {
    struct Case {
        std::uint16_t mtu;
        std::uint16_t mss;
    };
    // The segment size is the MTU less 60 bytes, 40 for the IPv6 header and 20 for TCP: 1280 gives
    // 1220 and 65535 gives 65475. An absent grant counts as 1500, hence 1440 for the last three.
    for (Case c : {Case{1500, 1440}, Case{1280, 1220}, Case{16000, 15940}, Case{65535, 65475},
                   // Below IPv6's minimum MTU the grant is unusable and counts as absent.
                   Case{1279, 1440}, Case{60, 1440}, Case{0, 1440}})
        EXPECT_EQ(handlet::tunnel_segment_size(c.mtu), c.mss) << c.mtu;
}

TEST(StartTunnelAdapter, AddressesDecideAndBadOnesReleaseTheStream) {
    struct Case {
        const char* client;
        const char* server;
        bool ok;
    };
    // Both addresses must parse and be of the same family; a host name, a malformed address and a
    // mixed pair are refused.
    for (Case c : {Case{"fd00::1", "fd00::2", true}, Case{"10.0.0.1", "10.0.0.2", true},
                   Case{"phone.local", "fd00::2", false}, Case{"fd00::1", "fd00::zz", false},
                   Case{"fd00::1", "10.0.0.2", false}}) {
        asio::io_context io;
        bool released = false;
        handlet::TunnelInfo info;
        info.client_address = c.client;
        info.server_address = c.server;
        info.mtu = 1280;
        auto r = handlet::start_tunnel_adapter(info, std::make_unique<IdleStream>(released), io.get_executor());
        EXPECT_EQ(r.ok(), c.ok) << c.client << " " << c.server;
        if (!r.ok()) {
            EXPECT_EQ(r.error().kind(), handlet::DeviceErrorKind::AddrParseError);
            // The adapter takes the stream by unique_ptr, so on refusal nobody else could close
            // it.
            EXPECT_TRUE(released) << "a refused tunnel must be closed";
            continue;
        }
        // 1280 less 60, for the IPv4 pair as well: the larger IPv6 header is deducted for both
        // families.
        EXPECT_EQ(r->mss(), 1220);
        EXPECT_EQ(handlet::tcpip::to_string(r->peer_address()), c.server);
        // Lets the stack start and wait in read, which shows that a running adapter keeps its
        // stream.
        io.run_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(released);
        // Dropping the adapter ends the stack and releases the tunnel.
        { auto gone = std::move(r).value(); }
        // Work still pending on the context needs a chance to unwind before the stream's release
        // can be expected.
        io.run_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(released);
    }
}

}  // namespace
