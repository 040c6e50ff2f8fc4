// Pushes a large transfer through one connection of the tunnel's TCP stack to
// the kernel's TCP (TUN device in a private network namespace), each way.
// The reference for each MTU is the limit the stack stands against there:
// the kernel's TCP on both ends over loopback with the same MTU and no
// segment larger than it (no GSO/TSO), each direction's work on one thread
// as the stack's is. Loopback at its own 64 KiB packets carries forty times
// fewer packets for the same bytes and says nothing about a 1500-byte link.
// Plain loopback is printed too, as the machine's ceiling.
//
//   bench_tcpip_throughput [MiB] [mtu ...]      default: 256 MiB, mtu 1500 and 16000
#include <asio.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "handlet/tcpip/tunnel_adapter.hpp"
#include "tun_link.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Measures bulk TCP transfer between two ends held by this one process, on the thread that runs
// the io_context. transfer moves the bytes through a writer and a reader callable, so one loop
// serves kernel sockets and tunnel streams alike; the callables report 0 for an error or an end.
// For each MTU main runs loopback with lo held to that MTU, then tunnel, and prints the second as
// a share of the first.
constexpr std::size_t chunk = 256 * 1024;

// Counts megabytes of 10^6 bytes, not megabits: 256 MiB in 0.5 s gives about 537.
double mbps(std::size_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Sends `total` bytes over any writer, reading them on any reader; returns the time taken.
template <class Write, class Read>
asio::awaitable<std::optional<Clock::duration>> transfer(std::size_t total, Write write, Read read) {
    auto ex = co_await asio::this_coro::executor;
    bool write_ok = true;
    // The writer needs a coroutine of its own: with a total larger than the connection's buffers,
    // a write has to wait until the reader below has drained some of it.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buf(chunk, 0x5a);
            std::size_t sent = 0;
            while (sent < total) {
                // The last block is cut to what is left, so exactly `total` bytes are sent. A
                // write may take fewer than offered, which is why sent grows by n.
                std::size_t n = co_await write(std::span<const std::uint8_t>(buf.data(), std::min(chunk, total - sent)));
                if (n == 0) {
                    write_ok = false;
                    co_return;
                }
                sent += n;
            }
        },
        asio::detached);
    auto t0 = Clock::now();
    std::vector<std::uint8_t> buf(chunk);
    std::size_t got = 0;
    // Time runs until the last byte is read, not until the last write is accepted, so bytes still
    // in buffers don't count as moved.
    while (got < total) {
        std::size_t n = co_await read(std::span<std::uint8_t>(buf));
        if (n == 0) co_return std::nullopt;
        got += n;
    }
    if (!write_ok) co_return std::nullopt;
    co_return Clock::now() - t0;
}

struct Figures {
    double up = 0;    // host to peer
    double down = 0;  // peer to host
};

// Runs io until the task is done. A task that throws ends the program; one that returns nullopt or
// a null stream still counts as a result here, and the caller has to check it.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        if (!e) result = std::move(v);
        io.stop();
    });
    // The stop in the completion handler leaves io stopped, and without this the next run() would
    // return at once.
    io.restart();
    io.run();
    if (!result) {
        std::fprintf(stderr, "transfer failed\n");
        std::exit(1);
    }
    return std::move(*result);
}

// Holds the socket by reference, so the socket must outlive the transfer. redirect_error puts a
// failure in ec instead of throwing it, and it becomes the 0 that transfer takes as the end.
auto kernel_write(asio::ip::tcp::socket& s) {
    return [&s](std::span<const std::uint8_t> b) -> asio::awaitable<std::size_t> {
        std::error_code ec;
        std::size_t n = co_await s.async_write_some(asio::buffer(b.data(), b.size()), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec ? 0 : n;
    };
}
auto kernel_read(asio::ip::tcp::socket& s) {
    return [&s](std::span<std::uint8_t> b) -> asio::awaitable<std::size_t> {
        std::error_code ec;
        std::size_t n = co_await s.async_read_some(asio::buffer(b.data(), b.size()), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec ? 0 : n;
    };
}
auto stream_write(handlet::DeviceStream& s) {
    return [&s](std::span<const std::uint8_t> b) -> asio::awaitable<std::size_t> {
        auto r = co_await s.write(b);
        co_return r ? *r : 0;
    };
}
auto stream_read(handlet::DeviceStream& s) {
    return [&s](std::span<std::uint8_t> b) -> asio::awaitable<std::size_t> {
        auto r = co_await s.read(b);
        co_return r ? *r : 0;
    };
}

// Loopback's MTU and largest segment (the namespace's own device).
bool set_loopback_mtu(int mtu) {
    // MTU 1500 sets all three limits to 1500; the MTU alone would still let offload pass larger
    // segments through lo.
    const std::string cmd = "ip link set lo mtu " + std::to_string(mtu) + " gso_max_size " + std::to_string(mtu) +
                            " gro_max_size " + std::to_string(mtu) + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

Figures loopback(std::size_t total) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("::1"), 0});
    asio::ip::tcp::socket client(io);
    // A blocking connect works before accept on the same thread because the acceptor is already
    // listening and the kernel finishes the handshake itself.
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();
    Figures f;
    auto up = run(io, transfer(total, kernel_write(client), kernel_read(server)));
    auto down = run(io, transfer(total, kernel_write(server), kernel_read(client)));
    if (!up || !down) std::exit(1);
    f.up = mbps(total, *up);
    f.down = mbps(total, *down);
    return f;
}

std::optional<Figures> tunnel(std::size_t total, int mtu) {
    asio::io_context io;
    tcpip_test::TunSetup setup;
    setup.name = "vb" + std::to_string(mtu);
    setup.mtu = mtu;
    std::string error;
    int fd = tcpip_test::open_tun(setup, error);
    if (fd < 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return std::nullopt;
    }
    auto control = std::make_shared<tcpip_test::TunControl>();
    handlet::TunnelInfo info;
    info.client_address = setup.stack_address();
    info.server_address = setup.kernel_address();
    info.mtu = static_cast<std::uint16_t>(mtu);
    handlet::tcpip::TcpSettings tcp;
    tcp.receive_buffer = 4 << 20;
    tcp.send_buffer = 4 << 20;
    auto adapter = handlet::start_tunnel_adapter(
        info, std::make_unique<tcpip_test::TunStream>(io.get_executor(), fd, control), io.get_executor(), tcp);
    if (!adapter) return std::nullopt;
    // Listens on the kernel's end of the TUN link before the stack connects, so that the
    // connection request finds an open port.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address(setup.kernel_address()), 9000});
    std::optional<asio::ip::tcp::socket> server;
    auto stream = run(io, [&]() -> asio::awaitable<handlet::DeviceStreamPtr> {
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { server.emplace(co_await acceptor.async_accept(asio::use_awaitable)); },
            asio::detached);
        auto s = co_await handlet::connect_tunnel_tcp(*adapter, 9000);
        // The connect can finish before the accept has been handled, and the transfers below
        // dereference server; each 1 ms wait gives io a turn to fill it.
        while (!server) {
            asio::steady_timer t(io, std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return s ? std::move(s).value() : nullptr;
    }());
    if (!stream) return std::nullopt;
    auto up = run(io, transfer(total, stream_write(*stream), kernel_read(*server)));
    auto down = run(io, transfer(total, kernel_write(*server), stream_read(*stream)));
    if (!up || !down) return std::nullopt;
    return Figures{mbps(total, *up), mbps(total, *down)};
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    std::vector<int> mtus;
    for (int i = 2; i < argc; ++i) mtus.push_back(std::atoi(argv[i]));
    if (mtus.empty()) mtus = {1500, 16000};
    // Also catches an argument that is no number, for which strtoul gives 0.
    if (mib == 0) mib = 256;
    const std::size_t total = mib << 20;

    // Must come before lo is touched: from here on lo is the namespace's own, where otherwise
    // set_loopback_mtu would change the machine's.
    std::string why = tcpip_test::enter_private_netns();
    if (!why.empty()) {
        std::printf("skipped: needs a network namespace of its own (run as root): %s\n", why.c_str());
        return 0;
    }
    Figures ref = loopback(total);
    std::printf("loopback kernel socket, %zu MiB: up %.0f MB/s, down %.0f MB/s\n", mib, ref.up, ref.down);
    for (int mtu : mtus) {
        if (!set_loopback_mtu(mtu)) {
            std::printf("loopback at mtu %d: cannot set it (ip link)\n", mtu);
            return 1;
        }
        Figures same = loopback(total);
        // Lifts the cap again, so that it holds for the reference run alone.
        set_loopback_mtu(65536);
        std::printf("loopback kernel socket, mtu %d without GSO, %zu MiB: up %.0f MB/s, down %.0f MB/s\n", mtu, mib,
                    same.up, same.down);
        auto f = tunnel(total, mtu);
        if (!f) {
            std::printf("tunnel stack, mtu %d: failed\n", mtu);
            return 1;
        }
        std::printf("tunnel stack, mtu %d, %zu MiB: up %.0f MB/s (%.2f of loopback at mtu %d), down %.0f MB/s (%.2f of "
                    "it)\n",
                    mtu, mib, f->up, f->up / same.up, mtu, f->down, f->down / same.down);
    }
    return 0;
}
