// The road the product's tunnel traffic takes, measured whole: our TCP stack
// (with the product's own settings) over a TlsStream over a loopback
// TcpStream, to a "phone" on a thread of its own: a TLS server that hands the
// tunnel's packets to the kernel's TCP through a TUN device with offloads
// (runs of our segments coalesced into GSO frames) and sends back what the
// kernel answers (its GSO frames cut into segments of our MSS), draining the
// device in batches. The threads' busy fractions (CPU time / wall time) show
// whether the host or the phone limits the road; a short run before it checks
// every byte both ways. Beside it:
//   (a) the same TLS stream carried by kernel TCP alone: the limit of this
//       road on this machine. Its phone reads and writes as the road's
//       phone does (records read ahead in large gulps, written in batches,
//       no Nagle), so that each leg is bound by the host's TLS work on its
//       one thread and the kernel's TCP, the road's work less our stack;
//       a phone reading record by record would make the up leg the phone's
//       limit, not the road's, and

//   (b) the stack alone against an in-memory peer, beside kernel loopback TCP.
// Host CPU time is the time of the thread that runs the stack and TLS.
//
//   bench_tunnel_road [MiB] [mtu] [memory|road]   default: 128 MiB, mtu 1500;
//                                                 "memory": only the stack alone,
//                                                 "road": only the tunnel road
//   PHONE_SPLIT=writer|reader|both: the phone's TUN writes, reads or both on
//   threads of their own (slower here: each hand-over adds a wake-up to the
//   round trip that the connection's window spans)
//   ROAD_RTT_MS=d: the phone holds the host's packets d ms (a fraction allowed)
//   before the kernel gets them: the tunnel's connection spans a round trip
//   of a real link (not with PHONE_SPLIT=writer)
//   ROAD_BUFFER_KIB=n: the stack's receive and send buffers, in place of the
//   product's, to see what a buffer size costs at a round trip
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "handlet/stream/tcp_stream.hpp"
#include "handlet/stream/tls_stream.hpp"
#include "handlet/tcpip/tunnel_adapter.hpp"
#include "tun_link.hpp"
#include "veltrani/testing/fake_phone.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using handlet::ByteSpan;
using handlet::MutableByteSpan;
namespace tcpip = handlet::tcpip;
constexpr std::size_t chunk = 256 * 1024;

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

// Threads whose CPU time / wall time over each leg is shown: which one of the
// host and the phone limits the road.
using Watched = std::vector<std::pair<std::string, clockid_t>>;

struct Leg {
    double mbps = 0;
    double cpu_ms_per_mib = 0;
    std::vector<std::pair<std::string, double>> busy;  // filled when threads are watched
};
struct Figures {
    Leg up, down;  // host to phone, phone to host
    std::string note;  // a line of the phone's own counts, where there is one
};

// What every leg sends: stream offset k carries pattern()[k % chunk]; the
// table is two chunks long so that any chunk-sized piece is one span.
const std::vector<std::uint8_t>& pattern() {
    static const std::vector<std::uint8_t> p = [] {
        std::vector<std::uint8_t> v(2 * chunk);
        std::minstd_rand rng(7);
        for (std::size_t i = 0; i < chunk; ++i) v[i] = v[i + chunk] = static_cast<std::uint8_t>(rng() >> 8);
        return v;
    }();
    return p;
}
ByteSpan pattern_at(std::size_t offset, std::size_t n) { return ByteSpan(pattern().data() + offset % chunk, n); }
bool matches(const std::uint8_t* got, std::size_t offset, std::size_t n) {
    return std::memcmp(got, pattern().data() + offset % chunk, n) == 0;
}

void fail(const char* what) {
    std::fprintf(stderr, "bench failed: %s\n", what);
    std::exit(1);
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        if (!e) result = std::move(v);
        io.stop();
    });
    io.restart();
    io.run();
    if (!result) fail("task ended without a result");
    return std::move(*result);
}

// ---- the far end: blocking threads ----

// Reads `total` bytes then answers one byte (up), or waits for one byte then
// writes `total` (down); over a plain fd or a TLS session.
struct Io {
    int fd = -1;
    SSL* ssl = nullptr;
    bool check = false;  // compare what arrives with what was sent
    long rd(void* b, std::size_t n) { return ssl ? SSL_read(ssl, b, static_cast<int>(n)) : ::read(fd, b, n); }
    long wr(const void* b, std::size_t n) { return ssl ? SSL_write(ssl, b, static_cast<int>(n)) : ::write(fd, b, n); }
    bool read_n(std::size_t total) {
        std::vector<std::uint8_t> buf(chunk);
        for (std::size_t got = 0; got < total;) {
            long n = rd(buf.data(), std::min(buf.size(), total - got));
            if (n <= 0) return false;
            if (check && !matches(buf.data(), got, static_cast<std::size_t>(n))) fail("the service got other bytes than the host sent");
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool write_n(std::size_t total) {
        for (std::size_t sent = 0; sent < total;) {
            auto piece = pattern_at(sent, std::min(chunk, total - sent));
            long n = wr(piece.data(), piece.size());
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The sink and source for one up and one down leg.
    void serve(std::size_t total) {
        std::uint8_t b = 1;
        if (!read_n(total) || wr(&b, 1) != 1) return;
        if (rd(&b, 1) != 1) return;
        write_n(total);
    }
};

SSL_CTX* server_ctx(const veltrani::testing::PairingFixture& f) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, f.device_cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, f.device_key.c_str(), SSL_FILETYPE_PEM) != 1)
        fail("server certificate");
    return ctx;
}

int listen_loopback(std::uint16_t& port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fail("listen");
    port = ntohs(a.sin_port);
    return s;
}

// ---- the phone's packet work: GSO frames of the TUN device <> MSS segments ----

constexpr std::size_t vnet_size = sizeof(tcpip_test::VnetHeader);
// The largest frame the device hands over: its header and a 64 KiB packet.
constexpr std::size_t max_frame = vnet_size + tcpip::max_packet_size;
constexpr std::size_t tcp_at = tcpip::ipv6_header_size;  // IPv6 without extension headers
constexpr std::uint8_t tcp_cwr = 0x80;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return (std::uint32_t(be16(p)) << 16) | be16(p + 2); }
void put16(std::uint8_t* p, std::size_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}

// The IPv6 pseudo-header sum of a TCP segment of `tcp_length` bytes.
std::uint32_t pseudo_sum(const std::uint8_t* ip, std::size_t tcp_length) {
    return tcpip::checksum_add(0, ByteSpan(ip + 8, 32)) + 6 + static_cast<std::uint32_t>(tcp_length);
}

// An append-only byte buffer that does not zero what it hands out.
struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0, capacity = 0;
    std::uint8_t* grow(std::size_t n) {
        if (size + n > capacity) {
            std::size_t cap = std::max(size + n, capacity * 2);
            std::unique_ptr<std::uint8_t[]> b(new std::uint8_t[cap]);
            if (size) std::memcpy(b.get(), bytes.get(), size);
            bytes = std::move(b);
            capacity = cap;
        }
        std::uint8_t* p = bytes.get() + size;
        size += n;
        return p;
    }
    // Room for `n` more bytes at the end, not yet counted in size.
    std::uint8_t* room(std::size_t n) {
        std::uint8_t* p = grow(n);
        size -= n;
        return p;
    }
    void clear() { size = 0; }
};

// One frame the kernel sent, as packets for our stack, appended to `out`.
// A GSO packet is cut into segments of gso_size (the kernel honours the MSS
// our stack announced), each with its own length, sequence number and full
// checksum; PSH and FIN stay on the last piece, CWR on the first. A packet
// whose checksum the kernel left to the device gets it here. Frames this
// phone cannot read are dropped (false).
bool frame_to_packets(ByteSpan frame, Buffer& out) {
    if (frame.size() < vnet_size + tcpip::ipv6_header_size) return false;
    tcpip_test::VnetHeader h;
    std::memcpy(&h, frame.data(), vnet_size);
    const std::uint8_t* p = frame.data() + vnet_size;
    const std::size_t n = frame.size() - vnet_size;
    const unsigned gso = h.gso_type & ~tcpip_test::vnet_gso_ecn;
    if (gso == tcpip_test::vnet_gso_none) {
        const std::size_t start = h.csum_start, field = start + h.csum_offset;
        const bool sum = (h.flags & tcpip_test::vnet_needs_csum) != 0;
        if (sum && field + 2 > n) return false;
        std::uint8_t* q = out.grow(n);
        std::memcpy(q, p, n);
        // The field holds the pseudo-header sum: the sum from csum_start on covers it.
        if (sum) put16(q + field, tcpip::checksum_fold(tcpip::checksum_add(0, ByteSpan(q + start, n - start))));
        return true;
    }
    if (gso != tcpip_test::vnet_gso_tcpv6 || h.gso_size == 0 || n < tcp_at + tcpip::tcp_header_size ||
        (p[0] >> 4) != 6 || p[6] != 6)
        return false;
    const std::size_t th = std::size_t(p[tcp_at + 12] >> 4) * 4;
    const std::size_t hdr = tcp_at + th;
    if (th < tcpip::tcp_header_size || hdr >= n) return false;
    const std::size_t mss = h.gso_size;
    const std::uint32_t seq = be32(p + tcp_at + 4);
    const std::uint8_t flags = p[tcp_at + 13];
    for (std::size_t off = hdr; off < n; off += mss) {
        const std::size_t len = std::min(mss, n - off);
        const bool first = off == hdr, last = off + len == n;
        std::uint8_t* q = out.grow(hdr + len);
        std::memcpy(q, p, hdr);
        put16(q + 4, th + len);
        put32(q + tcp_at + 4, seq + static_cast<std::uint32_t>(off - hdr));
        std::uint8_t f = flags;
        if (!last) f &= static_cast<std::uint8_t>(~(tcpip::tcp_flag::fin | tcpip::tcp_flag::psh));
        if (!first) f &= static_cast<std::uint8_t>(~tcp_cwr);
        q[tcp_at + 13] = f;
        q[tcp_at + 16] = q[tcp_at + 17] = 0;
        std::uint32_t sum = tcpip::checksum_add(pseudo_sum(q, th + len), ByteSpan(q + tcp_at, th));
        sum = tcpip::checksum_copy(sum, q + hdr, ByteSpan(p + off, len), false);
        put16(q + tcp_at + 16, tcpip::checksum_fold(sum));
    }
    return true;
}

// The header length of a plain data segment of our stack's (IPv6 straight to
// TCP, ACK with PSH at most, a payload, a valid checksum), or 0.
std::size_t data_segment_header(const std::uint8_t* p, std::size_t n) {
    if (n < tcp_at + tcpip::tcp_header_size || (p[0] >> 4) != 6 || p[6] != 6) return 0;
    const std::size_t hdr = tcp_at + std::size_t(p[tcp_at + 12] >> 4) * 4;
    const std::uint8_t flags = p[tcp_at + 13];
    if (hdr < tcp_at + tcpip::tcp_header_size || hdr >= n ||
        (flags & ~tcpip::tcp_flag::psh) != tcpip::tcp_flag::ack || be16(p + tcp_at + 18) != 0)
        return 0;
    // A segment that fails its checksum goes on alone, for the kernel to drop.
    if (tcpip::checksum_fold(tcpip::checksum_add(pseudo_sum(p, n - tcp_at), ByteSpan(p + tcp_at, n - tcp_at))) != 0)
        return 0;
    return hdr;
}

// Our stack's packets on their way to the kernel, as TUN frames. A run of one
// connection's in-order data segments, all of one size but the last, with the
// same addresses, ports, ACK, window and options and nothing but ACK (PSH on
// the last), goes as one GSO frame of up to 64 KiB and 64 segments: one write
// and one pass through the kernel's TCP instead of one per segment.
// Everything else goes alone, with a zeroed header, in the order it came. The
// packets' bytes must stay where they are until flush().
class Coalescer {
public:
    // Called with each frame as pieces, for one writev(); false when the
    // device refused it.
    using Sink = std::function<bool(const iovec*, int)>;
    static constexpr std::size_t max_segments = 64;
    explicit Coalescer(Sink sink) : sink_(std::move(sink)) {}

    void add(const std::uint8_t* p, std::size_t n) {
        const std::size_t hdr = data_segment_header(p, n);
        if (hdr != 0 && extends(p, n, hdr)) {
            const std::size_t len = n - hdr;
            iov_.push_back({const_cast<std::uint8_t*>(p + hdr), len});
            payload_ += len;
            next_seq_ += static_cast<std::uint32_t>(len);
            psh_ = (p[tcp_at + 13] & tcpip::tcp_flag::psh) != 0;
            open_ = !psh_ && len == seg_;
            return;
        }
        flush();
        if (hdr == 0) {
            single(p, n);
            return;
        }
        first_ = p;
        first_len_ = n;
        hdr_ = hdr;
        seg_ = payload_ = n - hdr;
        next_seq_ = be32(p + tcp_at + 4) + static_cast<std::uint32_t>(seg_);
        psh_ = (p[tcp_at + 13] & tcpip::tcp_flag::psh) != 0;
        open_ = !psh_;
        iov_.clear();
        iov_.push_back({nullptr, 0});  // the frame's headers, filled in by flush()
        iov_.push_back({nullptr, 0});
        iov_.push_back({const_cast<std::uint8_t*>(p + hdr), seg_});
    }

    void flush() {
        if (first_ == nullptr) return;
        const std::uint8_t* first = first_;
        first_ = nullptr;
        if (iov_.size() == 3) {
            single(first, first_len_);
            return;
        }
        ++frames;
        segments += iov_.size() - 2;
        std::memcpy(header_.data(), first, hdr_);
        const std::size_t tcp_length = hdr_ - tcp_at + payload_;
        put16(header_.data() + 4, tcp_length);
        header_[tcp_at + 13] = tcpip::tcp_flag::ack | (psh_ ? tcpip::tcp_flag::psh : 0);
        // The device's part: the kernel sums from csum_start over what the field holds.
        put16(header_.data() + tcp_at + 16, static_cast<std::uint16_t>(~tcpip::checksum_fold(pseudo_sum(first, tcp_length))));
        tcpip_test::VnetHeader v;
        v.flags = tcpip_test::vnet_needs_csum;
        v.gso_type = tcpip_test::vnet_gso_tcpv6;
        v.hdr_len = static_cast<std::uint16_t>(hdr_);
        v.gso_size = static_cast<std::uint16_t>(seg_);
        v.csum_start = tcp_at;
        v.csum_offset = 16;
        iov_[0] = {&v, vnet_size};
        iov_[1] = {header_.data(), hdr_};
        if (!sink_(iov_.data(), static_cast<int>(iov_.size()))) ++refused;
    }

    // GSO frames, the segments in them, lone packets, frames the device refused.
    std::size_t frames = 0, segments = 0, singles = 0, refused = 0;

private:
    bool extends(const std::uint8_t* p, std::size_t n, std::size_t hdr) const {
        const std::uint8_t* f = first_;
        return f != nullptr && open_ && iov_.size() - 2 < max_segments && hdr == hdr_ && n - hdr <= seg_ &&
               be32(p + tcp_at + 4) == next_seq_ &&
               hdr + payload_ + (n - hdr) <= 0xffff && std::memcmp(p, f, 4) == 0 && p[7] == f[7] &&
               std::memcmp(p + 8, f + 8, 32 + 4) == 0 &&                     // addresses, ports
               std::memcmp(p + tcp_at + 8, f + tcp_at + 8, 5) == 0 &&        // ACK, header length
               std::memcmp(p + tcp_at + 14, f + tcp_at + 14, 2) == 0 &&      // window
               std::memcmp(p + tcp_at + 20, f + tcp_at + 20, hdr - tcp_at - 20) == 0;  // options
    }

    void single(const std::uint8_t* p, std::size_t n) {
        ++singles;
        tcpip_test::VnetHeader v;
        iovec one[2] = {{&v, vnet_size}, {const_cast<std::uint8_t*>(p), n}};
        if (!sink_(one, 2)) ++refused;
    }

    Sink sink_;
    const std::uint8_t* first_ = nullptr;
    std::size_t first_len_ = 0, hdr_ = 0, seg_ = 0, payload_ = 0;
    std::uint32_t next_seq_ = 0;
    bool psh_ = false, open_ = false;
    std::vector<iovec> iov_;
    std::array<std::uint8_t, tcp_at + 60> header_{};
};

// ---- the phone: a TLS server bridging to the TUN device, on three threads ----

// Batches of bytes handed from one of the phone's threads to another, bounded
// in bytes (the producer waits), with their buffers handed back for reuse.
class BatchQueue {
public:
    using Batch = std::unique_ptr<Buffer>;
    // `wake_fd`: an eventfd written when the queue turns non-empty, for a
    // consumer that polls.
    BatchQueue(std::size_t limit, int wake_fd) : limit_(limit), wake_fd_(wake_fd) {}

    // False once the queue is closed.
    bool push(Batch b) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return closed_ || bytes_ < limit_; });
        if (closed_) return false;
        const bool was_empty = queue_.empty();
        bytes_ += b->size;
        queue_.push_back(std::move(b));
        lock.unlock();
        if (was_empty) {
            ready_.notify_one();
            if (wake_fd_ >= 0) (void)!::eventfd_write(wake_fd_, 1);
        }
        return true;
    }
    // Everything queued, waiting for something if `wait`; empty when closed
    // and drained (or, without waiting, when there is nothing yet).
    std::deque<Batch> take(bool wait) {
        std::unique_lock lock(mutex_);
        if (wait) ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        std::deque<Batch> all;
        all.swap(queue_);
        bytes_ = 0;
        lock.unlock();
        room_.notify_all();
        return all;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
        room_.notify_all();
    }
    Batch spare() {
        std::lock_guard lock(mutex_);
        if (spares_.empty()) return std::make_unique<Buffer>();
        Batch b = std::move(spares_.back());
        spares_.pop_back();
        b->clear();
        return b;
    }
    void recycle(Batch b) {
        std::lock_guard lock(mutex_);
        spares_.push_back(std::move(b));
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<Batch> queue_;
    std::vector<Batch> spares_;
    std::size_t bytes_ = 0;
    const std::size_t limit_;
    const int wake_fd_;
    bool closed_ = false;
};

bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// The end of the whole packets at the start of `bytes`; SIZE_MAX when the
// framing is lost.
std::size_t whole_packets(ByteSpan bytes) {
    std::size_t pos = 0;
    for (;;) {
        auto len = tcpip::packet_length(bytes.subspan(pos));
        if (len.status == tcpip::PacketLength::Status::Invalid) return SIZE_MAX;
        if (len.status == tcpip::PacketLength::Status::NeedMore) return pos;
        pos += len.length;
    }
}

// The phone's work, on up to three threads so that no single thread's system
// calls limit the road: the TLS thread makes every call on the SSL object
// (the host's records in, the kernel's packets out); a TUN writer coalesces
// and writes what the host sent, and a TUN reader drains the device and cuts
// its GSO frames into segments; without them the TLS thread does their work.
// Each hand-over between threads adds to the round trip that the window of
// our stack's connection spans, so more threads are not always faster.
class Phone {
public:
    Phone(int listener, SSL_CTX* ctx, int tun, bool tun_writer, bool tun_reader,
          std::chrono::nanoseconds hold = {})
        : listener_(listener), ctx_(ctx), tun_(tun), hold_(hold), coalescer_([this](const iovec* iov, int n) {
              return ::writev(tun_, iov, n) >= 0;
          }) {
        ::fcntl(tun_, F_SETFL, ::fcntl(tun_, F_GETFL) | O_NONBLOCK);
        tls_ = std::thread([this] { tls_loop(); });
        if (tun_writer) writer_ = std::thread([this] { tun_writer_loop(); });
        if (tun_reader) reader_ = std::thread([this] { tun_reader_loop(); });
    }
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;
    ~Phone() {
        join();
        ::close(wake_);
        ::close(stop_);
    }

    void join() {
        for (auto* t : {&tls_, &writer_, &reader_})
            if (t->joinable()) t->join();
    }

    // The CPU clocks of the threads, for their busy fractions.
    std::vector<std::pair<std::string, clockid_t>> clocks() {
        std::vector<std::pair<std::string, clockid_t>> r;
        for (auto [name, t] : {std::pair{"phone", &tls_}, {"tun-write", &writer_}, {"tun-read", &reader_}}) {
            clockid_t id{};
            if (t->joinable() && pthread_getcpuclockid(t->native_handle(), &id) == 0) r.emplace_back(name, id);
        }
        return r;
    }

    // What went to and came from the kernel; read after join().
    const Coalescer& to_kernel() const { return coalescer_; }
    std::size_t gso_reads = 0, gso_read_segments = 0, plain_reads = 0, dropped_reads = 0;

private:
    void tls_loop() {
        session();
        // The host has gone: the TUN threads end.
        to_kernel_.close();
        from_kernel_.close();
        (void)!::eventfd_write(stop_, 1);
    }

    void session() {
        int s = ::accept(listener_, nullptr, nullptr);
        if (s < 0) return;
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(ctx_);
        // Records read ahead in large gulps; records written gather in a
        // buffer that goes out in one write per batch.
        SSL_set_read_ahead(ssl, 1);
        SSL_set_default_read_buffer_len(ssl, 256 * 1024);
        SSL_set_rfd(ssl, s);
        BIO* wbio = BIO_push(BIO_new(BIO_f_buffer()), BIO_new_socket(s, BIO_NOCLOSE));
        BIO_set_write_buffer_size(wbio, 1 << 20);
        SSL_set0_wbio(ssl, wbio);
        if (SSL_accept(ssl) == 1) relay(ssl, s, wbio);
        SSL_free(ssl);
        ::close(s);
    }

    void relay(SSL* ssl, int s, BIO* wbio) {
        constexpr std::size_t room = 64 * 1024;
        const bool reader = reader_.joinable(), writer = writer_.joinable();
        BatchQueue::Batch in = to_kernel_.spare();
        std::vector<std::uint8_t> frame(reader ? 0 : max_frame);
        // Batches of the host's held back until their time (ROAD_RTT_MS).
        std::deque<std::pair<Clock::time_point, BatchQueue::Batch>> held;
        for (;;) {
            while (!held.empty() && held.front().first <= Clock::now()) {
                write_tun(*held.front().second);
                coalescer_.flush();
                to_kernel_.recycle(std::move(held.front().second));
                held.pop_front();
            }
            timespec wait{};
            if (!held.empty()) {
                const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(held.front().first - Clock::now());
                wait.tv_sec = static_cast<time_t>(std::max<long long>(left.count(), 0) / 1000000000);
                wait.tv_nsec = static_cast<long>(std::max<long long>(left.count(), 0) % 1000000000);
            }
            pollfd p[2] = {{s, POLLIN, 0}, {reader ? wake_ : tun_, POLLIN, 0}};
            if (SSL_has_pending(ssl) == 0 && ::ppoll(p, 2, held.empty() ? nullptr : &wait, nullptr) < 0) return;
            if (p[1].revents & POLLIN) {
                // The kernel's packets: each batch one TLS write, all of them
                // one socket write.
                std::deque<BatchQueue::Batch> batches;
                if (reader) {
                    eventfd_t n = 0;
                    (void)!::eventfd_read(wake_, &n);
                    batches = from_kernel_.take(false);
                } else {
                    batches.push_back(from_kernel_.spare());
                    if (!drain_tun(frame, *batches.back())) return;
                }
                for (auto& b : batches)
                    if (b->size > 0 && SSL_write(ssl, b->bytes.get(), static_cast<int>(b->size)) <= 0) return;
                if (BIO_flush(wbio) <= 0) return;
                for (auto& b : batches) from_kernel_.recycle(std::move(b));
            }
            if (SSL_has_pending(ssl) || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                // Everything TLS has at hand; its whole packets go to the
                // kernel, a cut-off tail starts the next batch.
                do {
                    int n = SSL_read(ssl, in->room(room), static_cast<int>(room));
                    if (n <= 0) return;
                    in->size += static_cast<std::size_t>(n);
                } while (in->size < (1u << 20) && (SSL_has_pending(ssl) || readable_now(s)));
                const std::size_t whole = whole_packets(ByteSpan(in->bytes.get(), in->size));
                if (whole == SIZE_MAX) return;
                if (whole > 0) {
                    BatchQueue::Batch next = to_kernel_.spare();
                    if (const std::size_t tail = in->size - whole; tail > 0)
                        std::memcpy(next->grow(tail), in->bytes.get() + whole, tail);
                    in->size = whole;
                    if (writer) {
                        if (!to_kernel_.push(std::move(in))) return;
                    } else if (hold_.count() > 0) {
                        held.emplace_back(Clock::now() + hold_, std::move(in));
                    } else {
                        write_tun(*in);
                        coalescer_.flush();
                        to_kernel_.recycle(std::move(in));
                    }
                    in = std::move(next);
                }
            }
        }
    }

    // The whole packets of a batch into the coalescer: they stay where they
    // are until it is flushed.
    void write_tun(const Buffer& b) {
        const std::uint8_t* p = b.bytes.get();
        for (std::size_t pos = 0; pos < b.size;) {
            const std::size_t len = tcpip::packet_length(ByteSpan(p + pos, b.size - pos)).length;
            coalescer_.add(p + pos, len);
            pos += len;
        }
    }

    void tun_writer_loop() {
        for (;;) {
            // Everything that queued up while the last writes went out: runs
            // may go on from one batch into the next.
            auto batches = to_kernel_.take(true);
            if (batches.empty()) break;
            for (auto& b : batches) write_tun(*b);
            coalescer_.flush();
            for (auto& b : batches) to_kernel_.recycle(std::move(b));
        }
    }

    // Reads frames until the device is drained or `out` holds 1 MiB; false
    // when the device failed.
    bool drain_tun(std::vector<std::uint8_t>& frame, Buffer& out) {
        while (out.size < (1u << 20)) {
            long n = ::read(tun_, frame.data(), frame.size());
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            if (n == 0) return false;
            const std::size_t before = out.size;
            tcpip_test::VnetHeader h;
            std::memcpy(&h, frame.data(), std::min(sizeof h, static_cast<std::size_t>(n)));
            if (!frame_to_packets(ByteSpan(frame.data(), static_cast<std::size_t>(n)), out)) {
                ++dropped_reads;
            } else if (h.gso_type != tcpip_test::vnet_gso_none) {
                ++gso_reads;
                for (std::size_t pos = before; pos < out.size; ++gso_read_segments)
                    pos += tcpip::packet_length(ByteSpan(out.bytes.get() + pos, out.size - pos)).length;
            } else {
                ++plain_reads;
            }
        }
        return true;
    }

    void tun_reader_loop() {
        std::vector<std::uint8_t> frame(max_frame);
        for (;;) {
            BatchQueue::Batch out = from_kernel_.spare();
            const bool ok = drain_tun(frame, *out);
            const bool full = out->size >= (1u << 20);
            if (out->size > 0 && !from_kernel_.push(std::move(out))) break;
            if (!ok) break;
            if (full) continue;
            pollfd p[2] = {{tun_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) break;
        }
    }

    const int listener_;
    SSL_CTX* const ctx_;
    const int tun_;
    const std::chrono::nanoseconds hold_;
    const int wake_ = ::eventfd(0, EFD_CLOEXEC);  // the reader has a batch for TLS
    const int stop_ = ::eventfd(0, EFD_CLOEXEC);  // the TLS session has ended
    BatchQueue to_kernel_{8u << 20, -1};
    BatchQueue from_kernel_{4u << 20, wake_};
    Coalescer coalescer_;  // used by one thread: the writer's, or else the TLS thread
    std::thread tls_, writer_, reader_;
};

// ---- the host side ----

std::shared_ptr<const handlet::TlsConfig> client_config() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // a benchmark against its own server
    return std::make_shared<handlet::TlsConfig>(ctx);
}

asio::awaitable<std::unique_ptr<handlet::TlsStream>> tls_to(std::uint16_t port) {
    auto tcp = co_await handlet::TcpStream::connect({asio::ip::make_address("127.0.0.1"), port});
    if (!tcp) fail("loopback connect");
    auto tls = co_await handlet::TlsStream::connect(std::move(tcp).value(), client_config(), "phone");
    if (!tls) fail(("tls handshake: " + tls.error().message).c_str());
    co_return std::move(tls).value();
}

// Up: write `total`, wait for the one-byte answer. Down: ask, read `total`.
// `watched`: other threads whose busy fractions are shown; `check`: the down
// leg's bytes are compared with what was sent (costs the host's CPU: not for
// a measured run).
asio::awaitable<Figures> legs(handlet::DeviceStream& s, std::size_t total, Watched watched, bool check) {
    Figures f;
    std::vector<std::uint8_t> buf(chunk);
    std::uint8_t b = 0;
    auto measure = [&](auto&& body) -> asio::awaitable<Leg> {
        std::vector<double> w0;
        for (auto& [name, clock] : watched) w0.push_back(cpu_seconds(clock));
        double c0 = thread_cpu_seconds();
        auto t0 = Clock::now();
        co_await body();
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        double host = thread_cpu_seconds() - c0;
        double mib = static_cast<double>(total) / (1 << 20);
        Leg leg{static_cast<double>(total) / 1e6 / secs, host * 1000 / mib, {}};
        if (!watched.empty()) {
            leg.busy.emplace_back("host", host / secs);
            for (std::size_t i = 0; i < watched.size(); ++i)
                leg.busy.emplace_back(watched[i].first, (cpu_seconds(watched[i].second) - w0[i]) / secs);
        }
        co_return leg;
    };
    f.up = co_await measure([&]() -> asio::awaitable<void> {
        for (std::size_t sent = 0; sent < total;) {
            auto r = co_await s.write(pattern_at(sent, std::min(chunk, total - sent)));
            if (!r || *r == 0) fail("write");
            sent += *r;
        }
        if (auto fl = co_await s.flush(); !fl) fail("flush");
        if (!(co_await handlet::read_exact(s, MutableByteSpan(&b, 1)))) fail("up answer");
    });
    f.down = co_await measure([&]() -> asio::awaitable<void> {
        if (!(co_await handlet::write_all(s, ByteSpan(&b, 1)))) fail("down request");
        if (auto fl = co_await s.flush(); !fl) fail("flush");
        for (std::size_t got = 0; got < total;) {
            auto r = co_await s.read(MutableByteSpan(buf.data(), std::min(chunk, total - got)));
            if (!r || *r == 0) fail("read");
            if (check && !matches(buf.data(), got, *r)) fail("the host got other bytes than the service sent");
            got += *r;
        }
    });
    co_return f;
}

Figures kernel_tls(std::size_t total, const veltrani::testing::PairingFixture& fx) {
    std::uint16_t port = 0;
    int listener = listen_loopback(port);
    SSL_CTX* ctx = server_ctx(fx);
    std::thread phone([&] {
        int s = ::accept(listener, nullptr, nullptr);
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, s);
        // As the road's phone: the host's records read ahead in large gulps
        // (one system call for many records, not two for each).
        SSL_set_read_ahead(ssl, 1);
        SSL_set_default_read_buffer_len(ssl, 256 * 1024);
        if (SSL_accept(ssl) == 1) Io{s, ssl}.serve(total);
        SSL_free(ssl);
        ::close(s);
    });
    asio::io_context io;
    Figures f = run(io, [&]() -> asio::awaitable<Figures> {
        auto tls = co_await tls_to(port);
        co_return co_await legs(*tls, total, {}, false);
    }());
    phone.join();
    ::close(listener);
    SSL_CTX_free(ctx);
    return f;
}

// The kernel's counts in this namespace that show a packet it did not take
// or had to send again.
struct KernelCounts {
    long retransmits = 0, tcp_errors = 0, checksum_errors = 0, ip_discards = 0, device_drops = 0;

    static KernelCounts read(const std::string& device) {
        KernelCounts k;
        auto lines = [](const char* path) {
            std::vector<std::string> r;
            std::ifstream in(path);
            for (std::string line; std::getline(in, line);) r.push_back(line);
            return r;
        };
        auto words = [](const std::string& line) {
            std::vector<std::string> r;
            std::istringstream in(line);
            for (std::string w; in >> w;) r.push_back(w);
            return r;
        };
        // "Tcp: names..." then "Tcp: values..."
        auto snmp = lines("/proc/net/snmp");
        for (std::size_t i = 0; i + 1 < snmp.size(); ++i) {
            if (snmp[i].rfind("Tcp:", 0) != 0 || snmp[i + 1].rfind("Tcp:", 0) != 0) continue;
            auto names = words(snmp[i]), values = words(snmp[i + 1]);
            for (std::size_t j = 1; j < names.size() && j < values.size(); ++j) {
                long v = std::atol(values[j].c_str());
                if (names[j] == "RetransSegs") k.retransmits = v;
                if (names[j] == "InErrs") k.tcp_errors = v;
                if (names[j] == "InCsumErrors") k.checksum_errors = v;
            }
            break;
        }
        for (auto& line : lines("/proc/net/snmp6")) {
            auto w = words(line);
            if (w.size() == 2 && (w[0] == "Ip6InDiscards" || w[0] == "Ip6InHdrErrors" || w[0] == "Ip6InTruncatedPkts"))
                k.ip_discards += std::atol(w[1].c_str());
        }
        // "name: rx bytes packets errs drop ... tx bytes packets errs drop ..."
        for (auto& line : lines("/proc/net/dev")) {
            auto colon = line.find(':');
            if (colon == std::string::npos || words(line.substr(0, colon)) != std::vector<std::string>{device}) continue;
            auto w = words(line.substr(colon + 1));
            if (w.size() >= 12) k.device_drops = std::atol(w[3].c_str()) + std::atol(w[11].c_str());
        }
        return k;
    }
    KernelCounts since(const KernelCounts& before) const {
        return {retransmits - before.retransmits, tcp_errors - before.tcp_errors,
                checksum_errors - before.checksum_errors, ip_discards - before.ip_discards,
                device_drops - before.device_drops};
    }
};

std::chrono::nanoseconds road_rtt() {
    const char* v = std::getenv("ROAD_RTT_MS");
    return std::chrono::nanoseconds(static_cast<long long>((v ? std::atof(v) : 0.0) * 1e6));
}
tcpip::TcpSettings road_settings() {
    tcpip::TcpSettings t;
    if (const char* v = std::getenv("ROAD_BUFFER_KIB"); v && std::atol(v) > 0)
        t.receive_buffer = t.send_buffer = static_cast<std::size_t>(std::atol(v)) * 1024;
    return t;
}

// `check`: both ends compare the bytes they get with what was sent, and the
// kernel must have taken every packet (for a short run before the measured one).
Figures tunnel_road(std::size_t total, int mtu, const veltrani::testing::PairingFixture& fx, bool check) {
    tcpip_test::TunSetup setup;
    setup.name = "vr0";
    setup.mtu = mtu;
    setup.offload = true;
    std::string error;
    int tun = tcpip_test::open_tun(setup, error);
    if (tun < 0) fail(error.c_str());
    // The phone's service: the kernel's TCP on the tunnel address.
    int app = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;  // the checked run's connection may still be in TIME_WAIT
    ::setsockopt(app, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(9100);
    inet_pton(AF_INET6, setup.kernel_address().c_str(), &a.sin6_addr);
    if (::bind(app, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(app, 4) != 0) fail("service listen");
    std::thread service([&] {
        int s = ::accept(app, nullptr, nullptr);
        if (s >= 0) Io{s, nullptr, check}.serve(total);
        ::close(s);
    });
    std::uint16_t port = 0;
    int listener = listen_loopback(port);
    SSL_CTX* ctx = server_ctx(fx);
    const KernelCounts before = KernelCounts::read(setup.name);
    const char* split_env = std::getenv("PHONE_SPLIT");
    const std::string split = split_env ? split_env : "";
    auto phone = std::make_unique<Phone>(listener, ctx, tun, split == "writer" || split == "both",
                                         split == "reader" || split == "both", road_rtt());
    Watched watched = phone->clocks();

    asio::io_context io;
    Figures f = run(io, [&]() -> asio::awaitable<Figures> {
        auto tls = co_await tls_to(port);
        handlet::TunnelInfo info;
        info.client_address = setup.stack_address();
        info.server_address = setup.kernel_address();
        info.mtu = static_cast<std::uint16_t>(mtu);
        // The product's own settings: nothing but the tunnel's grant (or
        // the buffers asked for).
        auto adapter = handlet::start_tunnel_adapter(info, std::move(tls), io.get_executor(), road_settings());
        if (!adapter) fail("adapter");
        auto s = co_await handlet::connect_tunnel_tcp(*adapter, 9100);
        if (!s) fail("tunnel connect");
        Figures r = co_await legs(**s, total, watched, check);
        s->reset();
        co_return r;
    }());
    // Let the stack's tasks end and release the TLS stream: the phone sees its end.
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    service.join();
    phone->join();
    const KernelCounts k = KernelCounts::read(setup.name).since(before);
    const std::size_t refused = static_cast<std::size_t>(k.tcp_errors + k.checksum_errors + k.ip_discards +
                                                         k.device_drops) + phone->to_kernel().refused;
    if (check && (refused > 0 || phone->dropped_reads > 0)) fail("the kernel refused packets of the phone's, or it theirs");
    auto per = [](std::size_t segments, std::size_t frames) {
        return frames ? static_cast<double>(segments) / static_cast<double>(frames) : 0.0;
    };
    char note[320];
    std::snprintf(note, sizeof note,
                  "phone: to the kernel %zu GSO writes of %.1f segments + %zu plain, %zu refused; from it %zu GSO "
                  "reads of %.1f + %zu plain, %zu unreadable; %ld retransmits",
                  phone->to_kernel().frames, per(phone->to_kernel().segments, phone->to_kernel().frames),
                  phone->to_kernel().singles, refused, phone->gso_reads, per(phone->gso_read_segments, phone->gso_reads),
                  phone->plain_reads, phone->dropped_reads, k.retransmits);
    f.note = note;
    phone.reset();
    ::close(app);
    ::close(listener);
    ::close(tun);
    SSL_CTX_free(ctx);
    return f;
}

// ---- the stack alone: an in-memory peer that answers at memory speed ----

// The far end of the stack's link as plain code: it answers the SYN, ACKs
// every data segment at once with a wide window (up), and keeps a window's
// worth of data segments coming from a precomputed payload (down).
class MemoryPeer final : public handlet::DeviceStream {
public:
    MemoryPeer(asio::any_io_executor ex, tcpip::IpAddress self, tcpip::IpAddress host, std::uint16_t mss)
        : wake_(ex, asio::steady_timer::time_point::max()), self_(self), host_(host), mss_(mss),
          payload_(mss, 0x5a) {
        payload_sum_ = tcpip::checksum_add(0, ByteSpan(payload_));
    }

    std::size_t received = 0;  // data bytes the host sent
    std::size_t to_send = 0;   // data bytes still to send to the host

    void start_sending(std::size_t n) {
        to_send = n;
        wake_.cancel();
    }

    asio::awaitable<handlet::IoResult<std::size_t>> read(MutableByteSpan buffer) override {
        for (;;) {
            std::size_t n = 0;
            while (!queue_.empty() && n + queue_.front().size() <= buffer.size()) {
                std::memcpy(buffer.data() + n, queue_.front().data(), queue_.front().size());
                n += queue_.front().size();
                queue_.pop_front();
            }
            n += generate(buffer.subspan(n));
            if (n > 0) co_return n;
            std::error_code ec;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (closed_) co_return std::size_t{0};
        }
    }

    asio::awaitable<handlet::IoResult<std::size_t>> write(ByteSpan bytes) override {
        // The stack's packets are read where they lie (only a cut-off tail
        // is kept), by their headers alone: the peer trusts our checksums, so
        // its own cost stays out of the stack's figures.
        ByteSpan src = bytes;
        if (!pending_.empty()) {
            pending_.insert(pending_.end(), bytes.begin(), bytes.end());
            src = ByteSpan(pending_);
        }
        std::size_t pos = 0;
        bool answered = false;
        for (;;) {
            auto len = tcpip::packet_length(src.subspan(pos));
            if (len.status != tcpip::PacketLength::Status::Complete) break;
            answered |= on_segment(src.subspan(pos, len.length));
            pos += len.length;
        }
        std::vector<std::uint8_t> rest(src.begin() + static_cast<std::ptrdiff_t>(pos), src.end());
        pending_.swap(rest);
        if (unacked_ > 0) {
            // The end of the host's burst: what is left is acknowledged now.
            unacked_ = 0;
            queue_packet(header(tcpip::tcp_flag::ack), {});
            answered = true;
        }
        if (answered) wake_.cancel();
        co_return bytes.size();
    }
    asio::awaitable<handlet::IoResult<void>> flush() override { co_return handlet::IoResult<void>{}; }
    asio::awaitable<handlet::IoResult<void>> shutdown() override { co_return handlet::IoResult<void>{}; }
    asio::awaitable<handlet::IoResult<std::size_t>> write_vectored(std::span<const ByteSpan> b) override {
        for (auto& piece : b)
            if (!piece.empty()) co_return co_await write(piece);
        co_return std::size_t{0};
    }
    bool supports_vectored_write() const override { return false; }
    std::string describe() const override { return "memory peer"; }
    ~MemoryPeer() override {
        closed_ = true;
        wake_.cancel();
    }

private:
    bool on_segment(ByteSpan pkt) {
        if (pkt.size() < tcpip::ipv6_header_size + tcpip::tcp_header_size) return false;
        const std::uint8_t* t = pkt.data() + tcpip::ipv6_header_size;
        auto be16 = [](const std::uint8_t* x) { return std::uint16_t((x[0] << 8) | x[1]); };
        auto be32 = [&](const std::uint8_t* x) { return (std::uint32_t(be16(x)) << 16) | be16(x + 2); };
        const std::uint32_t seq = be32(t + 4), ack = be32(t + 8);
        const std::uint8_t flags = t[13];
        const std::size_t payload = pkt.size() - tcpip::ipv6_header_size - std::size_t(t[12] >> 4) * 4;
        host_port_ = be16(t);
        if (flags & tcpip::tcp_flag::syn) {
            auto parsed = tcpip::parse_tcp_packet(pkt);  // the options matter here
            host_wscale_ = parsed.packet ? parsed.packet->tcp.wscale : -1;
            rcv_nxt_ = seq + 1;
            tcpip::TcpHeader r = header(tcpip::tcp_flag::syn | tcpip::tcp_flag::ack);
            r.mss = mss_;
            r.wscale = 7;
            queue_packet(r, {});
            snd_nxt_ = snd_una_ = iss_ + 1;
            return true;
        }
        if (flags & tcpip::tcp_flag::ack) {
            if (tcpip::seq_gt(ack, snd_una_)) snd_una_ = ack;
            host_window_ = std::uint32_t(be16(t + 14)) << std::max(host_wscale_, 0);
        }
        if (payload > 0 && seq == rcv_nxt_) {
            rcv_nxt_ += static_cast<std::uint32_t>(payload);
            received += payload;
            if (++unacked_ >= 2) {
                unacked_ = 0;
                queue_packet(header(tcpip::tcp_flag::ack), {});
            }
            return true;
        }
        return to_send > 0;
    }

    tcpip::TcpHeader header(std::uint8_t flags) const {
        tcpip::TcpHeader r;
        r.src_port = 9100;
        r.dst_port = host_port_;
        r.seq = snd_nxt_ == 0 ? iss_ : snd_nxt_;
        if (flags & tcpip::tcp_flag::syn) r.seq = iss_;
        r.ack = rcv_nxt_;
        r.flags = flags;
        r.window = 0xffff;  // << 7: 8 MiB
        return r;
    }

    void queue_packet(const tcpip::TcpHeader& h, ByteSpan payload) {
        std::vector<std::uint8_t> pkt;
        tcpip::build_tcp_packet(pkt, self_, host_, h, payload);
        queue_.push_back(std::move(pkt));
    }

    // Data segments straight into the stack's read buffer; the payload's
    // checksum is summed once, only the headers are summed per segment.
    std::size_t generate(MutableByteSpan out) {
        std::size_t n = 0;
        const std::size_t seg = tcpip::ipv6_header_size + tcpip::tcp_header_size + mss_;
        while (to_send > 0 && out.size() - n >= seg) {
            std::uint32_t in_flight = snd_nxt_ - snd_una_;
            if (in_flight + mss_ > host_window_) break;
            std::size_t len = std::min<std::size_t>(mss_, to_send);
            tcpip::TcpHeader h = header(tcpip::tcp_flag::ack | (len == to_send ? tcpip::tcp_flag::psh : 0));
            std::uint8_t* p = out.data() + n;
            std::size_t size = tcpip::tcp_packet_size(true, h, len);
            if (len == mss_) {
                // Header with an empty payload for the sums, then the payload copied in.
                tcpip::write_tcp_packet(p, self_, host_, h, {});
                std::uint8_t* t = p + tcpip::ipv6_header_size;
                p[4] = static_cast<std::uint8_t>((tcpip::tcp_header_size + len) >> 8);
                p[5] = static_cast<std::uint8_t>(tcpip::tcp_header_size + len);
                std::memcpy(t + tcpip::tcp_header_size, payload_.data(), len);
                t[16] = t[17] = 0;
                std::uint32_t sum = tcpip::checksum_add(0, ByteSpan(p + 8, 32));
                sum += 6 + static_cast<std::uint32_t>(tcpip::tcp_header_size + len);
                sum = tcpip::checksum_add(sum, ByteSpan(t, tcpip::tcp_header_size));
                sum += payload_sum_;
                std::uint16_t c = tcpip::checksum_fold(sum);
                t[16] = static_cast<std::uint8_t>(c >> 8);
                t[17] = static_cast<std::uint8_t>(c);
            } else {
                tcpip::write_tcp_packet(p, self_, host_, h, ByteSpan(payload_.data(), len));
            }
            n += size;
            snd_nxt_ += static_cast<std::uint32_t>(len);
            to_send -= len;
        }
        return n;
    }

    asio::steady_timer wake_;
    tcpip::IpAddress self_, host_;
    std::uint16_t mss_;
    std::vector<std::uint8_t> payload_;
    std::uint32_t payload_sum_ = 0;
    std::vector<std::uint8_t> pending_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::uint32_t iss_ = 777000;
    std::uint32_t snd_nxt_ = 0, snd_una_ = 0, rcv_nxt_ = 0;
    std::uint32_t host_window_ = 0;
    int host_wscale_ = -1;
    std::uint16_t host_port_ = 0;
    int unacked_ = 0;
    bool closed_ = false;
};

Figures memory_stack(std::size_t total, int mtu) {
    asio::io_context io;
    tcpip::StackOptions opt;
    opt.local = *tcpip::parse_ip_address("fd00:9::1");
    opt.peer = *tcpip::parse_ip_address("fd00:9::2");
    opt.tcp.mss = handlet::tunnel_segment_size(static_cast<std::uint16_t>(mtu));
    auto peer = std::make_unique<MemoryPeer>(io.get_executor(), opt.peer, opt.local, opt.tcp.mss);
    MemoryPeer* far = peer.get();
    auto stack = tcpip::TcpStack::start(io.get_executor(), std::move(peer), opt);
    return run(io, [&]() -> asio::awaitable<Figures> {
        auto s = co_await stack.connect(9100);
        if (!s) fail("memory connect");
        Figures f;
        std::vector<std::uint8_t> buf(chunk, 0x5a);
        double mib = static_cast<double>(total) / (1 << 20);
        double c0 = thread_cpu_seconds();
        auto t0 = Clock::now();
        for (std::size_t sent = 0; sent < total;) {
            auto r = co_await (*s)->write(ByteSpan(buf.data(), std::min(chunk, total - sent)));
            if (!r || *r == 0) fail("memory write");
            sent += *r;
        }
        asio::steady_timer t(io);
        while (far->received < total) {
            t.expires_after(std::chrono::microseconds(100));
            co_await t.async_wait(asio::use_awaitable);
        }
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        f.up = {static_cast<double>(total) / 1e6 / secs, (thread_cpu_seconds() - c0) * 1000 / mib, {}};
        c0 = thread_cpu_seconds();
        t0 = Clock::now();
        far->start_sending(total);
        for (std::size_t got = 0; got < total;) {
            auto r = co_await (*s)->read(MutableByteSpan(buf));
            if (!r || *r == 0) fail("memory read");
            got += *r;
        }
        secs = std::chrono::duration<double>(Clock::now() - t0).count();
        f.down = {static_cast<double>(total) / 1e6 / secs, (thread_cpu_seconds() - c0) * 1000 / mib, {}};
        s->reset();
        co_return f;
    }());
}

// Kernel loopback TCP, both ends on one thread as the in-memory stack is.
Figures kernel_loopback(std::size_t total) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("::1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();
    auto leg = [&](asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) -> asio::awaitable<Leg> {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                std::vector<std::uint8_t> buf(chunk, 0x5a);
                for (std::size_t sent = 0; sent < total;)
                    sent += co_await from.async_write_some(asio::buffer(buf.data(), std::min(chunk, total - sent)),
                                                           asio::use_awaitable);
            },
            asio::detached);
        std::vector<std::uint8_t> buf(chunk);
        double c0 = thread_cpu_seconds();
        auto t0 = Clock::now();
        for (std::size_t got = 0; got < total;) got += co_await to.async_read_some(asio::buffer(buf), asio::use_awaitable);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        co_return Leg{static_cast<double>(total) / 1e6 / secs,
                      (thread_cpu_seconds() - c0) * 1000 / (static_cast<double>(total) / (1 << 20)), {}};
    };
    Figures f;
    f.up = run(io, leg(client, server));
    f.down = run(io, leg(server, client));
    return f;
}

void print(const char* name, const Figures& f, const Figures* ref, const char* ref_name) {
    std::printf("%-34s up %7.0f MB/s %6.2f ms/MiB", name, f.up.mbps, f.up.cpu_ms_per_mib);
    if (ref) std::printf(" (%.2f of %s)", f.up.mbps / ref->up.mbps, ref_name);
    std::printf("   down %7.0f MB/s %6.2f ms/MiB", f.down.mbps, f.down.cpu_ms_per_mib);
    if (ref) std::printf(" (%.2f of %s)", f.down.mbps / ref->down.mbps, ref_name);
    std::printf("\n");
    if (!f.up.busy.empty()) {
        // Thread CPU time / wall time of each leg: near 100% is the limit.
        std::printf("%-34s", "  busy (cpu/wall)");
        for (const Leg* leg : {&f.up, &f.down}) {
            std::printf(leg == &f.up ? " up  " : "   down");
            for (auto& [who, fraction] : leg->busy) std::printf(" %s %.0f%%", who.c_str(), fraction * 100);
        }
        std::printf("\n");
    }
    if (!f.note.empty()) std::printf("  %s\n", f.note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
    int mtu = argc > 2 ? std::atoi(argv[2]) : 1500;
    if (mib == 0) mib = 128;
    const std::size_t total = mib << 20;
    std::string why = tcpip_test::enter_private_netns();
    if (!why.empty()) {
        std::printf("skipped: needs a network namespace of its own (run as root): %s\n", why.c_str());
        return 0;
    }
    if (argc > 3 && std::string(argv[3]) == "memory") {
        // The stack alone, for a profiler.
        print("(b) stack alone, in-memory peer", memory_stack(total, mtu), nullptr, "");
        return 0;
    }
    veltrani::testing::TempDir dir;
    auto fx = veltrani::testing::make_pairing_fixture(dir.path(), "bench");
    if (argc > 3 && std::string(argv[3]) == "road") {
        // The tunnel road alone, for a profiler.
        print("tunnel road: stack > TLS > TCP", tunnel_road(total, mtu, fx, false), nullptr, "");
        return 0;
    }
    std::printf("%zu MiB each way, mtu %d; CPU time is the host thread's (stack and TLS)\n", mib, mtu);
    if (road_rtt().count() > 0 || std::getenv("ROAD_BUFFER_KIB"))
        std::printf("tunnel road with a %.2f ms round trip added, stack buffers %zu KiB\n",
                    static_cast<double>(road_rtt().count()) / 1e6, road_settings().receive_buffer / 1024);
    Figures tls = kernel_tls(total, fx);
    print("(a) TLS over kernel TCP alone", tls, nullptr, "");
    // First a short run whose bytes are checked end to end, then the measured one.
    tunnel_road(std::min<std::size_t>(total, 16u << 20), mtu, fx, true);
    Figures road = tunnel_road(total, mtu, fx, false);
    print("tunnel road: stack > TLS > TCP", road, &tls, "(a)");
    Figures loop = kernel_loopback(total);
    print("kernel loopback TCP", loop, nullptr, "");
    Figures mem = memory_stack(total, mtu);
    print("(b) stack alone, in-memory peer", mem, &loop, "loopback");
    return 0;
}
