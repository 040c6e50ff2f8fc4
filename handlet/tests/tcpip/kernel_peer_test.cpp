// The stack against the Linux kernel's TCP through a TUN device in a network
// namespace of the test's own.
#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <type_traits>

#include "handlet/tcpip/tunnel_adapter.hpp"
#include "tun_link.hpp"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using handlet::IoErrorKind;
using handlet::TunnelAdapter;
using tcpip_test::TunSetup;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the bulk transfers are 1 MiB, otherwise 4 MiB.
// SlowReaderClosesTheWindowAndGetsEverything derives its size from this value too, so a change
// here moves both tests.
constexpr std::size_t big = 1 << 20;
#else
constexpr std::size_t big = 4 << 20;
#endif

// The ASSERT_ macros of GoogleTest leave with a plain `return`, which does not compile in a
// coroutine, so this one uses co_return. It carries no value, so it fits awaitable<void>
// coroutines only. It ends just the coroutine it stands in: the test body goes on after run() and
// its later checks still execute.
#define CO_ASSERT(cond)                                  \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (0)

// The expected byte at stream position i, taken from bits 13 to 20 of the product: positions 0, 1
// and 2 give 0, 187 and 119. Since it depends on the position alone, sender and receiver compute
// it independently, and a lost, repeated or shifted block shows up as a mismatch.
std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

// Suspends the calling coroutine without blocking the thread, so the stack, the kernel sockets and
// the other coroutines on the same executor keep running meanwhile. When it loses a race written
// with ||, the timer wait is cancelled and the coroutine unwinds.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Fixture that puts both ends of a connection on one io_context: the stack under test through a
// TUN device, and ordinary kernel sockets as its peer. A test calls start() first, then opens an
// acceptor on kernel_endpoint(), then drives its coroutines with run(). Because the coroutines
// share this context, tests exchange plain ints and bools between them without locks.
class KernelPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty string means the namespace was entered; otherwise it holds the reason and the
        // test is skipped, not failed. GoogleTest still calls TearDown after a skip, so TearDown
        // has to cope with an adapter that was never created.
        std::string why = tcpip_test::enter_private_netns();
        if (!why.empty()) GTEST_SKIP() << "needs a network namespace of its own (run as root): " << why;
    }

    void TearDown() override {
        // The adapter goes first, so that operations still waiting on it can fail during the drain
        // below, while io and the other members exist.
        adapter.reset();
        // An io_context that ran out of work stays stopped, and run_for would then return at once
        // without running a handler. The restart lets the last completions be delivered.
        io.restart();
        io.run_for(50ms);
    }

    // Starts the stack over a fresh TUN device.
    bool start(TunSetup s = {}, handlet::tcpip::TcpSettings tcp = {}) {
        // kernel_endpoint() reads the address from this copy, so start() must come before it when
        // a test uses its own TunSetup.
        setup = s;
        std::string error;
        int fd = tcpip_test::open_tun(s, error);
        if (fd < 0) {
            ADD_FAILURE() << error;
            return false;
        }
        // Held jointly by the fixture and the stream, so a test can change the link's behaviour
        // while it runs and can still read `destroyed` after the stream is gone.
        control = std::make_shared<tcpip_test::TunControl>();
        auto link = std::make_unique<tcpip_test::TunStream>(io.get_executor(), fd, control);
        // Taken before the unique_ptr is moved into the adapter. From then on the adapter side
        // owns the stream and this is a plain observer.
        tun = link.get();
        handlet::TunnelInfo info;
        info.client_address = s.stack_address();
        info.server_address = s.kernel_address();
        // The field is 16 bits wide, so the MTU of a case must not exceed 65535; the largest one
        // used here is 16000.
        info.mtu = static_cast<std::uint16_t>(s.mtu);
        // Shortens TIME_WAIT so that closed connections leave the stack within the few seconds the
        // tests poll for it. A test that sets another value keeps it, but one that passes the
        // default explicitly also gets 100 ms, as the two can't be told apart.
        if (tcp.time_wait == handlet::tcpip::TcpSettings{}.time_wait) tcp.time_wait = 100ms;
        auto r = handlet::start_tunnel_adapter(info, std::move(link), io.get_executor(), tcp);
        if (!r) {
            ADD_FAILURE() << "start_tunnel_adapter failed";
            return false;
        }
        adapter.emplace(std::move(r).value());
        return true;
    }

    asio::ip::tcp::endpoint kernel_endpoint(std::uint16_t port) const {
        return {asio::ip::make_address(setup.kernel_address()), port};
    }

    // Runs the task to its end or until the limit.
    void run(asio::awaitable<void> task, std::chrono::seconds limit = 30s) {
        // A timeout is recorded as a non-fatal failure, so the test body continues and its
        // following checks see whatever state the task had reached.
        EXPECT_TRUE(veltrani::testing::run_until_done(io, std::move(task), limit)) << "the task did not finish in time";
    }

    // Dereferences the optional directly: start() must have returned true and the adapter must not
    // have been reset yet.
    asio::awaitable<handlet::DeviceResult<handlet::DeviceStreamPtr>> connect(std::uint16_t port) {
        return handlet::connect_tunnel_tcp(*adapter, port);
    }

    // Declared before the members that use it. Members are destroyed in reverse order, so the
    // adapter with its pending operations goes before the context.
    asio::io_context io;
    TunSetup setup;
    std::shared_ptr<tcpip_test::TunControl> control;
    // Not owned. It is valid only while the tunnel stream lives, which ends with the adapter or
    // once the stack releases an ended tunnel.
    tcpip_test::TunStream* tun = nullptr;
    std::optional<TunnelAdapter> adapter;
};

// Echoes every byte back until the client closes.
asio::awaitable<void> echo_server(asio::ip::tcp::acceptor& acceptor, int connections) {
    auto ex = co_await asio::this_coro::executor;
    // Returns after the given number of accepts. The coroutines spawned for the connections carry
    // on by themselves, each holding its socket through the shared_ptr until its loop ends.
    for (int i = 0; i < connections; ++i) {
        auto sock = std::make_shared<asio::ip::tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
        asio::co_spawn(
            ex,
            [sock]() -> asio::awaitable<void> {
                std::vector<std::uint8_t> buf(64 * 1024);
                for (;;) {
                    std::error_code ec;
                    std::size_t n =
                        co_await sock->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
                    // The client's close arrives as an error code (end of file), not as a zero
                    // count, and redirect_error keeps it from being thrown. Leaving the loop drops
                    // the last reference to the socket, which closes it.
                    if (ec) break;
                    co_await asio::async_write(*sock, asio::buffer(buf.data(), n),
                                               asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) break;
                }
            },
            asio::detached);
    }
}

// Writes `size` pattern bytes while reading the echo back; true when every
// byte came back in order.
asio::awaitable<bool> echo_round(handlet::DeviceStream& s, std::size_t size, std::size_t chunk = 50000) {
    bool wrote_ok = true;
    auto writer = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf;
        // Splits the data into pieces and fills each by absolute position, so the chunk size does
        // not affect what the reader expects. With size 65536 and chunk 7000 there are nine full
        // pieces and a last one of 2536 bytes.
        for (std::size_t off = 0; off < size; off += chunk) {
            std::size_t n = std::min(chunk, size - off);
            buf.resize(n);
            for (std::size_t i = 0; i < n; ++i) buf[i] = pattern(off + i);
            if (!(co_await write_all(s, buf))) {
                wrote_ok = false;
                co_return;
            }
        }
    };
    // Writing has to overlap with reading. If all data were written first, the echo would fill the
    // buffers in both directions, the server would stop reading, and for large sizes neither side
    // could go on.
    asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::detached);
    std::vector<std::uint8_t> buf(70000);
    std::size_t got = 0;
    while (got < size) {
        auto r = co_await s.read(buf);
        // A count of zero means the peer closed its side. Before `size` bytes have come back that
        // is as much a failure as an error, but it has no message to print.
        if (!r || *r == 0) {
            ADD_FAILURE() << "echo ended after " << got << " of " << size << " bytes"
                          << (r ? "" : ": " + r.error().message);
            co_return false;
        }
        // Reads need not line up with the chunks written, so the comparison uses the running
        // total: after 70000 bytes, buf[0] is checked against pattern(70000).
        for (std::size_t i = 0; i < *r; ++i)
            if (buf[i] != pattern(got + i)) {
                ADD_FAILURE() << "byte " << got + i << " differs";
                co_return false;
            }
        got += *r;
    }
    co_return wrote_ok;
}

// One link configuration for the echo test. `name` becomes the suffix of the test's name, so it
// may hold only letters, digits and underscores.
struct LinkCase {
    const char* name;
    bool v6;
    int mtu;
};

class KernelEcho : public KernelPeer, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(KernelEcho, MegabytesRoundTripIntact) {
    const LinkCase c = GetParam();
    TunSetup s;
    s.v6 = c.v6;
    s.mtu = c.mtu;
    if (!start(s)) return;
    // 60 bytes are an IPv6 header (40) plus a TCP header without options (20): MTU 1500 gives 1440
    // and 1280 gives 1220. The IPv4 case expects the same 1440, although its headers would leave
    // room for 1460.
    EXPECT_EQ(adapter->mss(), c.mtu - 60);
    // Constructing the acceptor binds and listens, so it has to exist before connect(); without a
    // listener the kernel refuses the connection.
    asio::ip::tcp::acceptor acceptor(io, kernel_endpoint(7001));
    asio::co_spawn(io, echo_server(acceptor, 1), asio::detached);
    run([&]() -> asio::awaitable<void> {
        auto stream = co_await connect(7001);
        CO_ASSERT(stream.ok());
        EXPECT_TRUE(co_await echo_round(**stream, big));
    }());
}

INSTANTIATE_TEST_SUITE_P(Links, KernelEcho,
                         ::testing::Values(LinkCase{"v6_mtu1500", true, 1500}, LinkCase{"v6_mtu1280", true, 1280},
                                           LinkCase{"v4_mtu1500", false, 1500},
                                           LinkCase{"v6_mtu16000", true, 16000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelPeer, ManyConnectionsAtOnceThenAllClosed) {
    if (!start()) return;
    constexpr int count = 24;
    asio::ip::tcp::acceptor acceptor(io, kernel_endpoint(7002));
    asio::co_spawn(io, echo_server(acceptor, count), asio::detached);
    // The coroutines below count into these by reference. `finished` rises on failure as well as
    // success, otherwise one failed connection would keep the waiting loop running until the time
    // limit.
    int good = 0;
    int finished = 0;
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < count; ++i) {
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    auto stream = co_await connect(7002);
                    // The 64 KiB are sent in pieces of 7000 bytes, so the writes of the 24
                    // connections interleave on the one tunnel. `good` counts a connection only if
                    // its whole echo matched.
                    if (stream.ok() && co_await echo_round(**stream, 64 * 1024, 7000)) ++good;
                    ++finished;
                },
                asio::detached);
        }
        while (finished < count) co_await sleep_for(10ms);
        // Dropped streams close with FIN; the stack forgets them once closed.
        for (int i = 0; i < 300 && adapter->stack().connection_count() > 0; ++i) co_await sleep_for(10ms);
    }());
    EXPECT_EQ(good, count);
    EXPECT_EQ(adapter->stack().connection_count(), 0u);
}

TEST_F(KernelPeer, ClosedPortIsRefused) {
    if (!start()) return;
    run([&]() -> asio::awaitable<void> {
        auto t0 = std::chrono::steady_clock::now();
        // Nothing listens on this port, so the kernel answers the SYN with a reset.
        auto stream = co_await connect(7999);
        CO_ASSERT(!stream.ok());
        CO_ASSERT(stream.error().io_error() != nullptr);
        EXPECT_EQ(stream.error().io_error()->kind, IoErrorKind::ConnectionRefused);
        // An upper bound on the time shows that the reset itself ended the attempt, and not a
        // connect timeout reported under another name.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    }());
    EXPECT_EQ(adapter->stack().connection_count(), 0u);
}

TEST_F(KernelPeer, PeerCloseEndsTheStreamAndLaterWritesAreReset) {
    if (!start()) return;
    asio::ip::tcp::acceptor acceptor(io, kernel_endpoint(7003));
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto sock = co_await acceptor.async_accept(asio::use_awaitable);
                co_await asio::async_write(sock, asio::buffer(std::string("bye")), asio::use_awaitable);
                // The client has sent nothing, so no unread data is lost here and the kernel
                // closes with a FIN. The reader therefore gets "bye" and then a regular end, not a
                // reset.
                sock.close();
            },
            asio::detached);
        auto stream = co_await connect(7003);
        CO_ASSERT(stream.ok());
        std::string got;
        std::vector<std::uint8_t> buf(16);
        for (;;) {
            auto r = co_await (*stream)->read(buf);
            CO_ASSERT(r.ok());
            // Zero marks the peer's FIN. It is a successful result, which is why r.ok() is
            // asserted before it.
            if (*r == 0) break;
            got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
        }
        EXPECT_EQ(got, "bye");
        // The kernel socket is gone: it answers our data with a reset.
        std::optional<handlet::IoError> failure;
        // A write succeeds once the stack has taken the bytes, so the first one can pass before
        // the reset comes back. The loop repeats it for up to 100 times 20 ms, about two seconds,
        // until the failure surfaces.
        for (int i = 0; i < 100 && !failure; ++i) {
            auto w = co_await (*stream)->write(handlet::ByteSpan(buf.data(), 4));
            if (!w) failure = w.error();
            else co_await sleep_for(20ms);
        }
        CO_ASSERT(failure.has_value());
        EXPECT_EQ(failure->kind, IoErrorKind::ConnectionReset);
    }());
}

TEST_F(KernelPeer, SilentPeerHitsTheConnectLimit) {
    handlet::tcpip::TcpSettings tcp;
    // The limit is four times the first retransmission timeout, so at least one repeated SYN fits
    // in before the attempt is given up.
    tcp.connect_timeout = 400ms;
    tcp.initial_rto = 100ms;
    if (!start({}, tcp)) return;
    // Set after start() and before connect(), so that the very first SYN is already lost and the
    // kernel never learns of the attempt.
    control->drop_outgoing = true;
    run([&]() -> asio::awaitable<void> {
        auto t0 = std::chrono::steady_clock::now();
        auto stream = co_await connect(7004);
        auto took = std::chrono::steady_clock::now() - t0;
        CO_ASSERT(!stream.ok() && stream.error().io_error());
        EXPECT_EQ(stream.error().io_error()->kind, IoErrorKind::TimedOut);
        // The lower bound sits 50 ms under the configured 400 ms to allow for timer inaccuracy; it
        // catches an attempt that gives up early. The upper bound is wide enough for a busy
        // machine.
        EXPECT_GE(took, 350ms);
        EXPECT_LT(took, 3s);
    }());
    EXPECT_GE(control->packets_out, 2u) << "the SYN should have been retransmitted";
    EXPECT_EQ(adapter->stack().connection_count(), 0u);
}

TEST_F(KernelPeer, TunnelEndFailsEveryConnectionAtOnce) {
    if (!start()) return;
    asio::ip::tcp::acceptor acceptor(io, kernel_endpoint(7005));
    // Lives outside the coroutines so that the kernel sockets stay open. If they closed, the
    // pending reads would end because of the peer and not because of the tunnel.
    std::vector<asio::ip::tcp::socket> held;
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 3; ++i) held.push_back(co_await acceptor.async_accept(asio::use_awaitable));
            },
            asio::detached);
        std::vector<handlet::DeviceStreamPtr> streams;
        for (int i = 0; i < 3; ++i) {
            auto s = co_await connect(7005);
            CO_ASSERT(s.ok());
            streams.push_back(std::move(s).value());
        }
        int failed = 0;
        auto ex = co_await asio::this_coro::executor;
        for (auto& s : streams) {
            asio::co_spawn(
                ex,
                [&failed, stream = s.get()]() -> asio::awaitable<void> {
                    std::vector<std::uint8_t> buf(100);
                    auto r = co_await stream->read(buf);
                    // Counts only the error that stands for a lost tunnel. A zero-byte result
                    // would be a regular close by the peer and leaves `failed` unchanged.
                    if (!r && r.error().kind == IoErrorKind::UnexpectedEof) ++failed;
                },
                asio::detached);
        }
        // Gives the three reads time to start and suspend, so that the end of the tunnel meets
        // waiting operations.
        co_await sleep_for(50ms);
        tun->end();
        for (int i = 0; i < 100 && failed < 3; ++i) co_await sleep_for(5ms);
        EXPECT_EQ(failed, 3);
        // The adapter object still exists here, so this checks that a new connection over a dead
        // tunnel fails with the same kind of error and does not wait for its timeout.
        auto again = co_await connect(7005);
        CO_ASSERT(!again.ok() && again.error().io_error());
        EXPECT_EQ(again.error().io_error()->kind, IoErrorKind::UnexpectedEof);
        auto w = co_await streams[0]->write(handlet::ByteSpan(reinterpret_cast<const std::uint8_t*>("x"), 1));
        EXPECT_FALSE(w.ok());
    }());
    // The adapter has not been reset at this point: the end of the tunnel alone must be enough to
    // release the stream.
    EXPECT_TRUE(control->destroyed) << "the tunnel stream should be released";
}

TEST_F(KernelPeer, DroppingTheAdapterFailsReadsAndReleasesTheTunnel) {
    if (!start()) return;
    asio::ip::tcp::acceptor acceptor(io, kernel_endpoint(7006));
    std::optional<asio::ip::tcp::socket> held;
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { held.emplace(co_await acceptor.async_accept(asio::use_awaitable)); },
            asio::detached);
        auto s = co_await connect(7006);
        CO_ASSERT(s.ok());
        std::optional<handlet::IoError> failure;
        asio::co_spawn(
            io,
            [&, stream = s->get()]() -> asio::awaitable<void> {
                std::vector<std::uint8_t> buf(10);
                auto r = co_await stream->read(buf);
                if (!r) failure = r.error();
            },
            asio::detached);
        // The read must already be waiting when the adapter goes away, since it is the wake-up of
        // a suspended operation that is tested.
        co_await sleep_for(20ms);
        // The stream `s` outlives the adapter here and must stay valid. Its read fails with
        // ConnectionAborted, a different kind from the UnexpectedEof of a tunnel that ends by
        // itself.
        adapter.reset();
        // The failure reaches the reading coroutine through the io_context, so this one has to
        // yield before it looks at the result.
        co_await sleep_for(20ms);
        CO_ASSERT(failure.has_value());
        EXPECT_EQ(failure->kind, IoErrorKind::ConnectionAborted);
        EXPECT_TRUE(control->destroyed);
    }());
}

TEST_F(KernelPeer, CancelledOperationsReleaseWhatTheyHeld) {
    if (!start()) return;
    asio::ip::tcp::acceptor acceptor(io, kernel_endpoint(7007));
    asio::co_spawn(io, echo_server(acceptor, 1), asio::detached);
    run([&]() -> asio::awaitable<void> {
        // A read that nobody answers, cancelled by a time limit; the stream stays usable.
        auto s = co_await connect(7007);
        CO_ASSERT(s.ok());
        std::vector<std::uint8_t> buf(10);
        // The || operator ends with the first operation that succeeds and cancels the other; the
        // index tells which one won, 0 for the read and 1 for the sleep. The server echoes nothing
        // it was not sent, so the sleep has to win.
        auto raced = co_await ((*s)->read(buf) || sleep_for(50ms));
        CO_ASSERT(raced.index() == 1);
        // If the cancelled read were still registered, it could swallow the first bytes of this
        // echo, and the pattern check would find them missing.
        EXPECT_TRUE(co_await echo_round(**s, 10000));

        // A connect to a silent peer, cancelled: no connection is left.
        control->drop_outgoing = true;
        // With outgoing packets dropped the SYN gets no answer, so the sleep wins and the connect
        // is cancelled in mid-handshake.
        auto c = co_await (connect(7007) || sleep_for(100ms));
        EXPECT_EQ(c.index(), 1u);
        EXPECT_EQ(adapter->stack().connection_count(), 1u);  // only the echo connection
    }());
}

// Runs `op` and cancels it after `after` (terminal cancellation, as a time
// limit does); true when it unwound with operation_aborted.
template <class T>
asio::awaitable<bool> unwinds_when_cancelled(asio::awaitable<T> op, std::chrono::milliseconds after) {
    auto ex = co_await asio::this_coro::executor;
    // Declared before the timer and kept in this coroutine's frame, because the spawned operation
    // is bound to its slot until it completes.
    asio::cancellation_signal cancel;
    asio::steady_timer timer(ex, after);
    timer.async_wait([&cancel](std::error_code ec) {
        // When the operation finishes first, the timer is destroyed and its handler runs with an
        // error, possibly after this frame is gone. Checking the code first keeps it from touching
        // `cancel` then.
        if (!ec) cancel.emit(asio::cancellation_type::terminal);
    });
    try {
        // Spawning gives the operation a cancellation slot of its own, so the signal reaches it
        // and not the coroutine that calls this helper. The exception it unwinds with is rethrown
        // at the co_await below.
        auto spawned = asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
        // What it returns does not matter: only whether it unwound.
        if constexpr (std::is_void_v<T>) {
            co_await std::move(spawned);
        } else {
            [[maybe_unused]] T result = co_await std::move(spawned);
        }
    } catch (const std::system_error& e) {
        co_return e.code() == asio::error::operation_aborted;
    }
    // The operation completed before the timer fired. The write loop below relies on this result
    // to tell an accepted write from one that was waiting for room.
    co_return false;
}

TEST_F(KernelPeer, CancelledOperationsUnwindAndLeaveTheConnectionAsItWas) {
    handlet::tcpip::TcpSettings tcp;
    // A small send buffer makes the writes run out of room after little data, once the receive
    // side of the idle peer is full as well.
    tcp.send_buffer = 64 * 1024;
    if (!start({}, tcp)) return;
    asio::ip::tcp::acceptor acceptor(io, kernel_endpoint(7013));
    std::optional<asio::ip::tcp::socket> peer;
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { peer.emplace(co_await acceptor.async_accept(asio::use_awaitable)); },
            asio::detached);
        auto s = co_await connect(7013);
        CO_ASSERT(s.ok());
        handlet::DeviceStream& stream = **s;

        // A read nobody answers; what the peer sends afterwards is all there.
        std::vector<std::uint8_t> buf(64);
        EXPECT_TRUE(co_await unwinds_when_cancelled(stream.read(buf), 20ms));
        CO_ASSERT(peer.has_value());
        co_await asio::async_write(*peer, asio::buffer("hello", 5), asio::use_awaitable);
        std::size_t got = 0;
        // A read may return fewer bytes than asked for, so the five bytes are collected piece by
        // piece: after 2 bytes the next read goes to buf + 2 with room for 3.
        while (got < 5) {
            auto r = co_await stream.read(handlet::MutableByteSpan(buf.data() + got, 5 - got));
            CO_ASSERT(r.ok() && *r > 0);
            got += *r;
        }
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), "hello");

        // Writes until one waits for room (the peer reads nothing), then that
        // one is cancelled: every byte the writes took arrives, and nothing else.
        std::vector<std::uint8_t> chunk(16 * 1024);
        std::size_t taken = 0;
        bool cancelled = false;
        // The bound caps the loop at 4096 writes of 16 KiB, 64 MiB in total, so it ends even if no
        // write ever has to wait.
        for (int i = 0; i < 4096 && !cancelled; ++i) {
            // Each chunk continues the pattern at the number of bytes taken so far. If a write
            // accepts 10000 of 16384 bytes, the next chunk starts at pattern(10000), and the whole
            // stream can later be checked as one sequence.
            for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = pattern(taken + j);
            std::optional<std::size_t> n;
            // The helper discards what the operation returns, so the accepted count leaves through
            // `n`. It stays empty when the write is cancelled or fails.
            auto write = [&]() -> asio::awaitable<void> {
                auto r = co_await stream.write(chunk);
                if (r) n = *r;
            };
            cancelled = co_await unwinds_when_cancelled(write(), 20ms);
            if (!cancelled) {
                CO_ASSERT(n.has_value());
                taken += *n;
            }
        }
        CO_ASSERT(cancelled);
        std::vector<std::uint8_t> arrived(taken);
        // Reads exactly the bytes that completed writes reported. If the stack had dropped some of
        // them, this would wait until the time limit of run().
        co_await asio::async_read(*peer, asio::buffer(arrived), asio::use_awaitable);
        bool same = true;
        for (std::size_t i = 0; i < taken; ++i) same = same && arrived[i] == pattern(i);
        EXPECT_TRUE(same);
        // In non-blocking mode the synchronous read below returns would_block when there is no
        // data, where it would otherwise block the thread that also runs the stack.
        peer->non_blocking(true);
        std::uint8_t extra;
        std::error_code ec;
        // Leaves time for stray bytes of the cancelled write to cross the tunnel before the check
        // that there are none.
        co_await sleep_for(50ms);
        peer->read_some(asio::buffer(&extra, 1), ec);
        EXPECT_EQ(ec, asio::error::would_block) << "bytes of the cancelled write were sent";
        // The stream still carries data both ways.
        auto more = co_await stream.write(handlet::ByteSpan(chunk.data(), 3));
        CO_ASSERT(more.ok() && *more == 3);
        peer->non_blocking(false);
        std::uint8_t three[3];
        co_await asio::async_read(*peer, asio::buffer(three), asio::use_awaitable);
        EXPECT_EQ(three[0], chunk[0]);

        // A connect nobody answers: it unwinds and no connection is left of it.
        control->drop_outgoing = true;
        EXPECT_TRUE(co_await unwinds_when_cancelled(connect(7013), 50ms));
        EXPECT_EQ(adapter->stack().connection_count(), 1u);
    }());
}

TEST_F(KernelPeer, SlowReaderClosesTheWindowAndGetsEverything) {
    handlet::tcpip::TcpSettings tcp;
    tcp.receive_buffer = 64 * 1024;  // fills quickly: the peer must wait for window updates
    if (!start({}, tcp)) return;
    asio::ip::tcp::acceptor acceptor(io, kernel_endpoint(7008));
    // 2 MiB, or 512 KiB with AddressSanitizer: 32 or 8 times the receive buffer, so the transfer
    // can't finish without the window being reopened repeatedly.
    const std::size_t size = big / 2;
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto sock = co_await acceptor.async_accept(asio::use_awaitable);
                std::vector<std::uint8_t> data(size);
                for (std::size_t i = 0; i < size; ++i) data[i] = pattern(i);
                co_await asio::async_write(sock, asio::buffer(data), asio::use_awaitable);
                // Sends the FIN behind the data, which the reader sees as a zero count. The read
                // that follows keeps the socket open until the client closes its side.
                sock.shutdown(asio::ip::tcp::socket::shutdown_send);
                std::uint8_t b;
                std::error_code ec;
                co_await sock.async_read_some(asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
            },
            asio::detached);
        auto s = co_await connect(7008);
        CO_ASSERT(s.ok());
        // Reads nothing for a while, so that the peer fills the receive buffer and has to stop
        // sending.
        co_await sleep_for(300ms);
        // Small reads free the buffer in steps of at most 3000 bytes, so the window opens
        // gradually and not in one go.
        std::vector<std::uint8_t> buf(3000);
        std::size_t got = 0;
        for (;;) {
            auto r = co_await (*s)->read(buf);
            CO_ASSERT(r.ok());
            if (*r == 0) break;
            for (std::size_t i = 0; i < *r; ++i) CO_ASSERT(buf[i] == pattern(got + i));
            got += *r;
        }
        EXPECT_EQ(got, size);
    }());
}

}  // namespace

namespace {

// A kernel reader that stops reading and resumes, several times: the
// window closes to zero and reopens, and the sender must neither stall nor
// lose a byte.
struct PauseCase {
    const char* name;
    int mtu;
    // Requested socket buffer size in bytes, inherited by the accepted socket. Linux doubles the
    // value to cover its own bookkeeping. In the second case it is smaller than a single full
    // packet of the 16000-byte link.
    int receive_buffer;
};

class KernelPausingReader : public KernelPeer, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(KernelPausingReader, GetsEverythingWithoutStalling) {
    TunSetup setup_case;
    setup_case.mtu = GetParam().mtu;
    if (!start(setup_case)) return;
    asio::ip::tcp::acceptor acceptor(io, kernel_endpoint(7009));
    // A small buffer, set before the handshake: the window closes often.
    acceptor.set_option(asio::socket_base::receive_buffer_size(GetParam().receive_buffer));
    const std::size_t size = 2 << 20;
    std::size_t got = 0;
    bool intact = true;
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto sock = co_await acceptor.async_accept(asio::use_awaitable);
                std::vector<std::uint8_t> buf(4096);
                // Pauses come at 256, 768, 1280 and 1792 KiB: four of 400 ms, so 1.6 s of the
                // transfer time is deliberate waiting.
                std::size_t next_pause = 256 * 1024;
                while (got < size) {
                    std::error_code ec;
                    std::size_t n =
                        co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) break;
                    // Remembers a mismatch without leaving the loop. The reader keeps draining, so
                    // corrupted data and a stalled transfer are reported separately.
                    for (std::size_t i = 0; i < n; ++i) intact = intact && buf[i] == pattern(got + i);
                    got += n;
                    if (got >= next_pause) {
                        next_pause += 512 * 1024;
                        co_await sleep_for(400ms);
                    }
                }
            },
            asio::detached);
        auto s = co_await connect(7009);
        CO_ASSERT(s.ok());
        std::vector<std::uint8_t> data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = pattern(i);
        auto t0 = std::chrono::steady_clock::now();
        // Success means the stack accepted the data, not that the peer has read it. Hence the loop
        // after it, which waits for the reader's count until 12 s after the start.
        CO_ASSERT(co_await write_all(**s, data));
        while (got < size && std::chrono::steady_clock::now() - t0 < 12s) co_await sleep_for(10ms);
    }(), 20s);
    EXPECT_EQ(got, size) << "the transfer stalled";
    EXPECT_TRUE(intact);
}

INSTANTIATE_TEST_SUITE_P(Links, KernelPausingReader,
                         ::testing::Values(PauseCase{"mtu1500_8k", 1500, 8192}, PauseCase{"mtu16000_4k", 16000, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// An idle connection whose peer probes it with keep-alives (1 s idle, 1 s
// apart, 2 probes) survives: each probe is answered.
TEST_F(KernelPeer, KeepAliveProbesAreAnswered) {
    if (!start()) return;
    asio::ip::tcp::acceptor acceptor(io, kernel_endpoint(7010));
    run([&]() -> asio::awaitable<void> {
        std::optional<asio::ip::tcp::socket> peer;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { peer.emplace(co_await acceptor.async_accept(asio::use_awaitable)); },
            asio::detached);
        auto s = co_await connect(7010);
        CO_ASSERT(s.ok());
        while (!peer) co_await sleep_for(1ms);
        int fd = peer->native_handle();
        // Unanswered, the first probe goes out after 1 s and the second after 2 s, and the kernel
        // drops the connection at about 3 s. The sleep of 4.5 s below lasts well beyond that.
        int on = 1, idle = 1, interval = 1, count = 2;
        CO_ASSERT(::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0);
        CO_ASSERT(::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0);
        CO_ASSERT(::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0);
        CO_ASSERT(::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0);
        co_await sleep_for(4500ms);
        // Still alive both ways.
        std::error_code ec;
        co_await asio::async_write(*peer, asio::buffer(std::string("ping")), asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_FALSE(ec) << ec.message();
        std::vector<std::uint8_t> buf(4);
        auto r = co_await read_exact(**s, buf);
        EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message);
    }());
}

// One kind of disturbance per case. The two values are fractions of the packets, so 0.02 means 2
// percent, and 0 turns that kind off.
struct Impairment {
    const char* name;
    double loss;
    double reorder;
};

class KernelImpaired : public KernelPeer, public ::testing::WithParamInterface<Impairment> {};

// Loss and reordering on the way in: each hole costs a retransmission of
// what is missing, not of the rest of the window.
TEST_P(KernelImpaired, MegabyteArrivesQuickly) {
    if (!start()) return;
    // Set before the connection is opened, so the handshake already runs over the disturbed link.
    control->loss = GetParam().loss;
    control->reorder = GetParam().reorder;
    control->seed = 7;
    asio::ip::tcp::acceptor acceptor(io, kernel_endpoint(7011));
    const std::size_t size = 1 << 20;
    std::size_t got = 0;
    std::chrono::steady_clock::duration took{};
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto sock = co_await acceptor.async_accept(asio::use_awaitable);
                std::vector<std::uint8_t> data(size);
                for (std::size_t i = 0; i < size; ++i) data[i] = pattern(i);
                co_await asio::async_write(sock, asio::buffer(data), asio::use_awaitable);
                std::uint8_t b;
                std::error_code ec;
                co_await sock.async_read_some(asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
            },
            asio::detached);
        auto s = co_await connect(7011);
        CO_ASSERT(s.ok());
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> buf(65536);
        while (got < size) {
            // The sleep bounds a single read: if it wins, index() is 1 and the test fails at the
            // point where the data stopped.
            auto r = co_await ((*s)->read(buf) || sleep_for(15s));
            CO_ASSERT(r.index() == 0);
            auto& n = std::get<0>(r);
            CO_ASSERT(n.ok() && *n > 0);
            for (std::size_t i = 0; i < *n; ++i) CO_ASSERT(buf[i] == pattern(got + i));
            got += *n;
        }
        took = std::chrono::steady_clock::now() - t0;
    }(), 20s);
    EXPECT_EQ(got, size);
    // Proves that the link really disturbed something; without it the speed check could pass on an
    // undisturbed transfer. The counters are added because each case enables just one of them.
    EXPECT_GT(control->dropped_in + control->reordered_in, 0u);
    // Generous for a loaded 2-core machine; the fault took tens of seconds.
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Links, KernelImpaired,
                         ::testing::Values(Impairment{"loss_2pct", 0.02, 0}, Impairment{"reorder_5pct", 0, 0.05}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that acknowledges our FIN but never sends its own: the closed
// connection is forgotten after the FIN_WAIT_2 limit.
TEST_F(KernelPeer, HalfClosedPeerIsForgottenAfterTheFinWait2Limit) {
    handlet::tcpip::TcpSettings tcp;
    tcp.fin_wait2_timeout = 300ms;
    if (!start({}, tcp)) return;
    asio::ip::tcp::acceptor acceptor(io, kernel_endpoint(7012));
    // Keeps the kernel socket open for the whole test. Its kernel acknowledges the FIN by itself,
    // but sends none of its own until this socket is closed.
    std::optional<asio::ip::tcp::socket> peer;
    run([&]() -> asio::awaitable<void> {
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { peer.emplace(co_await acceptor.async_accept(asio::use_awaitable)); },
            asio::detached);
        auto s = co_await connect(7012);
        CO_ASSERT(s.ok());
        // Drops the stream held in the result, which makes the stack send its FIN. The connection
        // itself stays in the stack, waiting for the other side.
        s->reset();
        co_await sleep_for(150ms);
        // At 150 ms, half of the 300 ms limit, the connection must still be there. This tells the
        // timeout apart from a stack that forgets a connection as soon as its stream is dropped.
        EXPECT_EQ(adapter->stack().connection_count(), 1u) << "still waiting for the peer's FIN";
        for (int i = 0; i < 200 && adapter->stack().connection_count() > 0; ++i) co_await sleep_for(10ms);
        EXPECT_EQ(adapter->stack().connection_count(), 0u);
    }());
}

}  // namespace
