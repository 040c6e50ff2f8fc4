// The TCP state machine driven by hand: every segment in and out is seen.
#include <gtest/gtest.h>

#include <numeric>

#include "handlet/tcpip/tcp_connection.hpp"

using namespace handlet::tcpip;
using namespace std::chrono_literals;
namespace f = handlet::tcpip::tcp_flag;

namespace {

struct Sent {
    TcpHeader h;
    std::vector<std::uint8_t> payload;
};

struct Recorder : SegmentSink {
    std::vector<Sent> sent;
    void emit(const TcpHeader& h, Bytes a, Bytes b) override {
        Sent s{h, {a.begin(), a.end()}};
        s.payload.insert(s.payload.end(), b.begin(), b.end());
        sent.push_back(std::move(s));
    }
};

constexpr std::uint32_t iss = 1000;
constexpr std::uint32_t peer_iss = 50000;

// A connection with its own clock and a recorder of what it sends.
struct Harness {
    explicit Harness(TcpSettings s = small()) : tcb(s, 40000, 80, iss) {}

    static TcpSettings small() {
        TcpSettings s;
        s.mss = 1000;
        s.receive_buffer = 8000;
        s.send_buffer = 20000;
        return s;
    }

    std::vector<Sent> out(std::size_t budget = 1 << 20) {
        rec.sent.clear();
        tcb.output(now, rec, budget);
        return rec.sent;
    }
    void in(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::vector<std::uint8_t> payload = {},
            std::uint16_t window = 60000) {
        TcpHeader h;
        h.src_port = 80;
        h.dst_port = 40000;
        h.flags = flags;
        h.seq = seq;
        h.ack = ack;
        h.window = window;
        tcb.on_segment(h, payload, now);
    }
    void advance(Duration d) {
        now += d;
        tcb.on_timer(now);
    }
    // Handshake with the peer announcing mss 1000 and no window scaling.
    void establish(std::uint16_t window = 60000) {
        tcb.open(now);
        out();
        TcpHeader h;
        h.src_port = 80;
        h.dst_port = 40000;
        h.flags = f::syn | f::ack;
        h.seq = peer_iss;
        h.ack = iss + 1;
        h.window = window;
        h.mss = 1000;
        tcb.on_segment(h, {}, now);
        out();
    }
    // Peer sequence numbers after the SYN.
    std::uint32_t p(std::uint32_t offset) const { return peer_iss + 1 + offset; }
    std::uint32_t s(std::uint32_t offset) const { return iss + 1 + offset; }

    TimePoint now = TimePoint{} + 1h;
    TcpConnection tcb;
    Recorder rec;
};

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t start = 0) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

TEST(TcpConnection, HandshakeAnnouncesOptionsAndNegotiatesScaling) {
    TcpSettings s;
    s.mss = 1440;
    s.receive_buffer = 1 << 20;
    Harness t(s);
    t.tcb.open(t.now);
    auto syn = t.out();
    ASSERT_EQ(syn.size(), 1u);
    EXPECT_EQ(syn[0].h.flags, f::syn);
    EXPECT_EQ(syn[0].h.seq, iss);
    EXPECT_EQ(syn[0].h.mss, 1440);
    EXPECT_EQ(syn[0].h.wscale, 5);  // 1 MiB needs a shift of 5 to fit 16 bits

    TcpHeader h;
    h.flags = f::syn | f::ack;
    h.seq = peer_iss;
    h.ack = iss + 1;
    h.window = 1000;
    h.mss = 1200;
    h.wscale = 7;
    t.tcb.on_segment(h, {}, t.now);
    EXPECT_TRUE(t.tcb.connected());
    EXPECT_EQ(t.tcb.state(), TcpState::Established);
    EXPECT_EQ(t.tcb.send_mss(), 1200);  // the smaller of both
    EXPECT_EQ(t.tcb.send_window(), 1000u);  // a SYN's window is never scaled
    EXPECT_EQ(t.tcb.send_window_scale(), 7);
    auto ack = t.out();
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].h.flags, f::ack);
    EXPECT_EQ(ack[0].h.ack, peer_iss + 1);
    EXPECT_EQ(ack[0].h.window, (1u << 20) >> 5);

    // Later windows are scaled by the peer's shift.
    t.in(f::ack, t.p(0), t.s(0), {}, 100);
    EXPECT_EQ(t.tcb.send_window(), 100u << 7);
}

TEST(TcpConnection, PeerWithoutWindowScalingTurnsItOffBothWays) {
    TcpSettings s = Harness::small();
    s.receive_buffer = 1 << 20;
    Harness t(s);
    t.establish();
    EXPECT_EQ(t.tcb.send_window_scale(), 0);
    EXPECT_EQ(t.tcb.receive_window_scale(), 0);
    t.in(f::ack | f::psh, t.p(0), t.s(0), bytes(10));
    t.advance(20ms);
    auto a = t.out();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].h.window, 0xffff);  // capped, not wrapped
}

TEST(TcpConnection, ConnectOutcomes) {
    {
        Harness t;
        t.tcb.open(t.now);
        t.out();
        t.in(f::rst | f::ack, 0, iss + 1);
        ASSERT_TRUE(t.tcb.error());
        EXPECT_EQ(t.tcb.error()->kind, handlet::IoErrorKind::ConnectionRefused);
    }
    {
        // A reset that does not acknowledge our SYN is someone else's.
        Harness t;
        t.tcb.open(t.now);
        t.out();
        t.in(f::rst | f::ack, 0, iss + 77);
        t.in(f::syn | f::ack, peer_iss, iss + 5);
        EXPECT_FALSE(t.tcb.error());
        EXPECT_EQ(t.tcb.state(), TcpState::SynSent);
    }
    {
        // Silence: the SYN is resent with back-off until the connect limit.
        TcpSettings s = Harness::small();
        s.connect_timeout = 5s;
        Harness t(s);
        t.tcb.open(t.now);
        t.out();
        int syns = 1;
        for (int i = 0; i < 60 && !t.tcb.error(); ++i) {
            t.advance(100ms);
            for (auto& seg : t.out()) {
                EXPECT_EQ(seg.h.flags, f::syn);
                EXPECT_EQ(seg.h.seq, iss);
                ++syns;
            }
        }
        ASSERT_TRUE(t.tcb.error());
        EXPECT_EQ(t.tcb.error()->kind, handlet::IoErrorKind::TimedOut);
        EXPECT_EQ(syns, 3);  // at 0, 1 s and 3 s
    }
}

TEST(TcpConnection, SendsWithinThePeersWindowAndResumesOnAck) {
    Harness t;
    t.establish(2500);
    ASSERT_EQ(t.tcb.write(bytes(5000)), 5000u);
    auto segs = t.out();
    // 1000 + 1000 fit; the 500 left of the window would be a silly segment.
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].h.seq, t.s(0));
    EXPECT_EQ(segs[1].h.seq, t.s(1000));
    const auto data = bytes(5000);
    EXPECT_EQ(segs[1].payload, std::vector<std::uint8_t>(data.begin() + 1000, data.begin() + 2000));
    t.in(f::ack, t.p(0), t.s(2000), {}, 3000);
    segs = t.out();
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[2].h.seq, t.s(4000));
    EXPECT_TRUE(segs[2].h.has(f::psh));  // the last of the data
    t.in(f::ack, t.p(0), t.s(5000));
    EXPECT_TRUE(t.tcb.send_drained());
    EXPECT_FALSE(t.tcb.next_deadline().has_value());
}

TEST(TcpConnection, BudgetHoldsDataBack) {
    Harness t;
    t.establish();
    t.tcb.write(bytes(5000));
    auto segs = t.out(2500);
    EXPECT_EQ(segs.size(), 2u);
    EXPECT_TRUE(t.tcb.wants_output());
    EXPECT_EQ(t.out().size(), 3u);
}

TEST(TcpConnection, TimeoutResendsFromTheOldestUnacknowledgedByte) {
    Harness t;
    t.establish();
    t.tcb.write(bytes(3000));
    ASSERT_EQ(t.out().size(), 3u);
    t.in(f::ack, t.p(0), t.s(1000));
    t.advance(1100ms);  // initial RTO of 1 s, measured from the ACK
    auto segs = t.out();
    ASSERT_GE(segs.size(), 1u);
    EXPECT_EQ(segs[0].h.seq, t.s(1000));
    EXPECT_EQ(segs[0].payload.size(), 1000u);
    // An ACK for everything, including data sent before the timeout, is taken.
    t.in(f::ack, t.p(0), t.s(3000));
    EXPECT_TRUE(t.tcb.send_drained());
    EXPECT_TRUE(t.out().empty());
}

TEST(TcpConnection, GivesUpAfterTooManyRetransmissions) {
    TcpSettings s = Harness::small();
    s.max_retransmits = 3;
    s.max_rto = 2s;
    Harness t(s);
    t.establish();
    t.tcb.write(bytes(10));
    t.out();
    for (int i = 0; i < 20 && !t.tcb.error(); ++i) {
        t.advance(1s);
        t.out();
    }
    ASSERT_TRUE(t.tcb.error());
    EXPECT_EQ(t.tcb.error()->kind, handlet::IoErrorKind::TimedOut);
}

TEST(TcpConnection, ThreeDuplicateAcksTriggerFastRetransmit) {
    Harness t;
    t.establish();
    t.tcb.write(bytes(5000));
    ASSERT_EQ(t.out().size(), 5u);
    for (int i = 0; i < 3; ++i) t.in(f::ack, t.p(0), t.s(1000));  // first the new ACK, then 2 duplicates
    EXPECT_TRUE(t.out().empty());
    t.in(f::ack, t.p(0), t.s(1000));  // third duplicate
    auto segs = t.out();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs[0].h.seq, t.s(1000));
}

TEST(TcpConnection, ReceivesInOrderKeepsWhatComesPastAHoleAndRejectsWhatDoesNotFit) {
    Harness t;  // 8000-byte receive buffer
    t.establish();
    t.in(f::ack, t.p(0), t.s(0), bytes(1000));
    t.in(f::ack, t.p(2000), t.s(0), bytes(1000, 200));  // past a hole: kept aside
    auto a = t.out();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].h.ack, t.p(1000));  // the duplicate ACK goes out at once and shows the hole
    EXPECT_EQ(t.tcb.readable(), 1000u);
    EXPECT_EQ(t.tcb.out_of_order_bytes(), 1000u);
    t.in(f::ack, t.p(500), t.s(0), bytes(1500));  // overlaps the front, fills the hole
    EXPECT_EQ(t.tcb.readable(), 3000u);
    EXPECT_EQ(t.tcb.out_of_order_bytes(), 0u);
    a = t.out();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].h.ack, t.p(3000));  // at once, not after the delayed-ACK wait
    std::vector<std::uint8_t> buf(3000);
    ASSERT_EQ(t.tcb.read(buf), 3000u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1000], static_cast<std::uint8_t>(500));  // bytes(1500)[500]
    EXPECT_EQ(buf[2000], 200);
    EXPECT_EQ(buf[2999], static_cast<std::uint8_t>(200 + 999));
    // The peer still knows of 5000 bytes, more than half the buffer: the
    // read is not worth a window update of its own.
    EXPECT_FALSE(t.tcb.wants_output());
    // More than the window: what does not fit is not acknowledged.
    t.in(f::ack, t.p(3000), t.s(0), bytes(9000));
    EXPECT_EQ(t.tcb.readable(), 5000u);
    a = t.out();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].h.ack, t.p(8000));
    EXPECT_EQ(a[0].h.window, 3000);  // what the earlier read freed
    // Reading doubles what the peer knows of: announced without waiting for data.
    t.tcb.read(buf);
    EXPECT_TRUE(t.tcb.wants_output());
    a = t.out();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].h.window, 6000);
}

TEST(TcpConnection, OutOfOrderDataWrapsTheRingAndFinPastAHoleWaits) {
    Harness t;
    t.establish();
    std::vector<std::uint8_t> buf(8000);
    // Move the ring's start so the queued data wraps around its end.
    t.in(f::ack, t.p(0), t.s(0), bytes(5000));
    ASSERT_EQ(t.tcb.read(buf), 5000u);
    t.out();
    t.in(f::ack | f::fin, t.p(7000), t.s(0), bytes(3000, 70));  // the last data and the FIN, early
    t.in(f::ack, t.p(6000), t.s(0), bytes(1000, 60));
    EXPECT_EQ(t.tcb.state(), TcpState::Established);
    EXPECT_EQ(t.tcb.readable(), 0u);
    t.in(f::ack, t.p(5000), t.s(0), bytes(1000, 50));
    EXPECT_EQ(t.tcb.state(), TcpState::CloseWait);
    ASSERT_EQ(t.tcb.read(buf), 5000u);
    EXPECT_EQ(buf[0], 50);
    EXPECT_EQ(buf[1000], 60);
    EXPECT_EQ(buf[2000], 70);
    EXPECT_EQ(buf[4999], static_cast<std::uint8_t>(70 + 2999));
    EXPECT_TRUE(t.tcb.at_eof());
    auto a = t.out();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].h.ack, t.p(10000) + 1);
}

TEST(TcpConnection, UnacceptableSegmentsAreAnswered) {
    Harness t;
    t.establish();
    t.in(f::ack, t.p(0), t.s(0), bytes(10));
    t.out();
    struct Case {
        const char* what;
        std::uint32_t seq;
        std::size_t length;
    };
    for (Case c : {Case{"keep-alive probe without data", t.p(9), 0}, Case{"keep-alive probe with a byte", t.p(9), 1},
                   Case{"old duplicate", t.p(0), 10}, Case{"beyond the window", t.p(100000), 10}}) {
        t.in(f::ack, c.seq, t.s(0), bytes(c.length));
        auto a = t.out();
        ASSERT_EQ(a.size(), 1u) << c.what;
        EXPECT_EQ(a[0].h.ack, t.p(10)) << c.what;
        EXPECT_EQ(t.tcb.state(), TcpState::Established) << c.what;
    }
}

TEST(TcpConnection, ZeroWindowProbeIsResentWithBackOffAndTheReopenedWindowIsUsed) {
    TcpSettings s = Harness::small();
    s.send_buffer = 40000;
    Harness t(s);
    t.establish(5000);
    t.tcb.write(bytes(20000));
    ASSERT_EQ(t.out().size(), 5u);
    // A timeout cuts the congestion window to one segment...
    t.advance(1100ms);
    ASSERT_EQ(t.out().size(), 1u);
    // ...then everything arrives, and the receiver's buffer is full.
    t.in(f::ack, t.p(0), t.s(5000), {}, 0);
    EXPECT_TRUE(t.out().empty());
    // Probes of the same byte, each rejected, further and further apart.
    std::vector<Duration> gaps;
    TimePoint last = t.now;
    for (int i = 0; i < 4; ++i) {
        std::vector<Sent> probe;
        for (int step = 0; step < 1000 && probe.empty(); ++step) {
            t.advance(10ms);
            probe = t.out();
        }
        ASSERT_EQ(probe.size(), 1u) << "probe " << i;
        EXPECT_EQ(probe[0].h.seq, t.s(5000));
        EXPECT_EQ(probe[0].payload.size(), 1u);
        gaps.push_back(t.now - last);
        last = t.now;
        t.in(f::ack, t.p(0), t.s(5000), {}, 0);  // rejected
        EXPECT_TRUE(t.out().empty()) << "no duplicate-ACK recovery on probe answers";
    }
    for (std::size_t i = 1; i < gaps.size(); ++i) EXPECT_GT(gaps[i], gaps[i - 1]);
    EXPECT_FALSE(t.tcb.error());
    // The window reopens to less than what cwnd allows: data goes at once.
    t.in(f::ack, t.p(0), t.s(5000), {}, 3072);
    auto segs = t.out();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs[0].h.seq, t.s(5000));
    std::size_t sent = 0;
    for (auto& seg : segs) sent += seg.payload.size();
    EXPECT_GE(sent, 1000u);
    // And the rest follows ACK by ACK.
    std::uint32_t acked = 5000 + static_cast<std::uint32_t>(sent);
    for (int i = 0; i < 100 && acked < 20000; ++i) {
        t.in(f::ack, t.p(0), t.s(acked), {}, 3072);
        for (auto& seg : t.out()) acked = std::max<std::uint32_t>(acked, seg.h.seq - t.s(0) + seg.payload.size());
    }
    EXPECT_EQ(acked, 20000u);
}

TEST(TcpConnection, UnansweredZeroWindowProbesEndTheConnection) {
    TcpSettings s = Harness::small();
    s.max_retransmits = 3;
    s.max_rto = 2s;
    Harness t(s);
    t.establish(0);
    t.tcb.write(bytes(100));
    for (int i = 0; i < 100 && !t.tcb.error(); ++i) {
        t.advance(500ms);
        t.out();
    }
    ASSERT_TRUE(t.tcb.error());
    EXPECT_EQ(t.tcb.error()->kind, handlet::IoErrorKind::TimedOut);
}

TEST(TcpConnection, CongestionWindowStaysBounded) {
    Harness t;  // 20000-byte send buffer
    t.establish();
    std::uint32_t acked = 0;
    for (int i = 0; i < 50000; ++i) {
        t.tcb.write(bytes(100));
        t.out();
        acked += 100;
        t.in(f::ack, t.p(0), t.s(acked));
    }
    EXPECT_TRUE(t.tcb.send_drained());
    EXPECT_LE(t.tcb.congestion_window(), 20000u);
    EXPECT_GE(t.tcb.congestion_window(), 4000u);
}

TEST(TcpConnection, FinWait2EndsWhenThePeerNeverCloses) {
    TcpSettings s = Harness::small();
    s.fin_wait2_timeout = 5s;
    Harness t(s);
    t.establish();
    t.tcb.close();
    auto fin = t.out();
    ASSERT_EQ(fin.size(), 1u);
    ASSERT_TRUE(fin[0].h.has(f::fin));
    t.in(f::ack, t.p(0), t.s(1));
    EXPECT_EQ(t.tcb.state(), TcpState::FinWait2);
    t.advance(4s);
    EXPECT_EQ(t.tcb.state(), TcpState::FinWait2);
    t.advance(2s);
    EXPECT_EQ(t.tcb.state(), TcpState::Closed);
    EXPECT_TRUE(t.out().empty());
}

TEST(TcpConnection, ZeroWindowIsProbed) {
    Harness t;
    t.establish(0);
    t.tcb.write(bytes(100));
    EXPECT_TRUE(t.out().empty());
    t.advance(1100ms);
    auto segs = t.out();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].payload.size(), 1u);
    t.in(f::ack, t.p(0), t.s(1), {}, 5000);
    segs = t.out();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].h.seq, t.s(1));
    EXPECT_EQ(segs[0].payload.size(), 99u);
}

TEST(TcpConnection, PassiveCloseAfterPeersFin) {
    Harness t;
    t.establish();
    t.in(f::ack | f::fin, t.p(0), t.s(0), bytes(5));
    EXPECT_EQ(t.tcb.state(), TcpState::CloseWait);
    auto a = t.out();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].h.ack, t.p(6));
    EXPECT_FALSE(t.tcb.at_eof());  // data first
    std::vector<std::uint8_t> buf(10);
    EXPECT_EQ(t.tcb.read(buf), 5u);
    EXPECT_TRUE(t.tcb.at_eof());
    // Writing still works until we close.
    EXPECT_EQ(t.tcb.write(bytes(3)), 3u);
    t.tcb.close();
    auto segs = t.out();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].h.flags & f::fin, f::fin);
    EXPECT_EQ(segs[0].payload.size(), 3u);
    EXPECT_EQ(t.tcb.state(), TcpState::LastAck);
    t.in(f::ack, t.p(6), t.s(4));
    EXPECT_EQ(t.tcb.state(), TcpState::Closed);
    EXPECT_FALSE(t.tcb.error());
}

TEST(TcpConnection, ActiveCloseThroughTimeWait) {
    Harness t;
    t.establish();
    t.tcb.close();
    auto segs = t.out();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].h.flags, f::fin | f::ack);
    EXPECT_EQ(t.tcb.state(), TcpState::FinWait1);
    t.in(f::ack, t.p(0), t.s(1));
    EXPECT_EQ(t.tcb.state(), TcpState::FinWait2);
    t.in(f::ack | f::fin, t.p(0), t.s(1));
    EXPECT_EQ(t.tcb.state(), TcpState::TimeWait);
    EXPECT_EQ(t.out().size(), 1u);
    t.advance(3s);
    EXPECT_EQ(t.tcb.state(), TcpState::Closed);

    // FIN and its ACK together, and a lost FIN resent after a timeout.
    Harness u;
    u.establish();
    u.tcb.close();
    u.out();
    u.advance(1100ms);
    segs = u.out();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].h.flags & f::fin, f::fin);
    EXPECT_EQ(segs[0].h.seq, u.s(0));
    u.in(f::ack | f::fin, u.p(0), u.s(1));
    EXPECT_EQ(u.tcb.state(), TcpState::TimeWait);
}

TEST(TcpConnection, ResetsAndDataNobodyReads) {
    {
        Harness t;
        t.establish();
        t.in(f::rst, t.p(100000), 0);  // outside the window: ignored
        EXPECT_FALSE(t.tcb.error());
        t.in(f::rst, t.p(0), 0);
        ASSERT_TRUE(t.tcb.error());
        EXPECT_EQ(t.tcb.error()->kind, handlet::IoErrorKind::ConnectionReset);
    }
    {
        // Closing with unread data resets instead of a FIN.
        Harness t;
        t.establish();
        t.in(f::ack, t.p(0), t.s(0), bytes(10));
        t.tcb.close();
        auto segs = t.out();
        ASSERT_EQ(segs.size(), 1u);
        EXPECT_TRUE(segs[0].h.has(f::rst));
        EXPECT_EQ(t.tcb.state(), TcpState::Closed);
    }
    {
        // Data arriving after close: reset.
        Harness t;
        t.establish();
        t.tcb.close();
        t.out();
        t.in(f::ack, t.p(0), t.s(1), bytes(10));
        auto segs = t.out();
        ASSERT_EQ(segs.size(), 1u);
        EXPECT_TRUE(segs[0].h.has(f::rst));
    }
    {
        // A SYN on an open connection only gets a challenge ACK.
        Harness t;
        t.establish();
        t.in(f::syn, t.p(5), 0);
        EXPECT_FALSE(t.tcb.error());
        auto segs = t.out();
        ASSERT_EQ(segs.size(), 1u);
        EXPECT_EQ(segs[0].h.flags, f::ack);
    }
}

TEST(TcpConnection, SequenceNumbersWrapAround) {
    TcpSettings s = Harness::small();
    TcpConnection tcb(s, 40000, 80, 0xfffffff0u);
    Recorder rec;
    TimePoint now{};
    std::size_t budget = 1 << 20;
    tcb.open(now);
    tcb.output(now, rec, budget);
    TcpHeader h;
    h.flags = f::syn | f::ack;
    h.seq = 0xffffff00u;
    h.ack = 0xfffffff1u;
    h.window = 60000;
    tcb.on_segment(h, {}, now);
    ASSERT_EQ(tcb.write(bytes(100)), 100u);
    rec.sent.clear();
    tcb.output(now, rec, budget);
    ASSERT_EQ(rec.sent.size(), 1u);
    h = {};
    h.flags = f::ack;
    h.seq = 0xffffff01u;
    h.ack = 0xfffffff1u + 100;  // wrapped past zero
    h.window = 60000;
    tcb.on_segment(h, bytes(300), now);
    EXPECT_TRUE(tcb.send_drained());
    EXPECT_EQ(tcb.readable(), 300u);
}

}  // namespace
