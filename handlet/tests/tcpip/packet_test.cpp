// Wire forms: framing, checksums and TCP segments in IPv4 and IPv6 packets.
#include <gtest/gtest.h>

#include <algorithm>

#include <random>

#include "handlet/tcpip/packet.hpp"

using namespace handlet::tcpip;
namespace f = handlet::tcpip::tcp_flag;

namespace {

// Checks the checksum, packet building, parsing and address code on byte vectors alone, with no
// network. The checksum tests compare fast sums with known answers and a plain reference. The
// packet tests mostly build a valid TCP packet through the helpers here, then change chosen bytes
// and look at what parsing or framing reports. The address helper dereferences the parse result
// unchecked, so it must be given valid text. Random data comes from fixed seeds, so a failing run
// can be repeated.
IpAddress addr(const char* text) { return *parse_ip_address(text); }

// Gives a valid packet without TCP options for the other tests to damage. With the default payload
// it is 20 + 20 + 5 = 45 bytes for IPv4 and 40 + 20 + 5 = 65 for IPv6, and the fixed offsets in
// later tests rely on that layout.
std::vector<std::uint8_t> sample_packet(bool v6, std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5}) {
    TcpHeader h;
    h.src_port = 51000;
    h.dst_port = 443;
    h.seq = 0xdeadbeef;
    h.ack = 7;
    h.flags = f::ack | f::psh;
    h.window = 1234;
    std::vector<std::uint8_t> out;
    auto src = addr(v6 ? "fd00::1" : "10.0.0.1");
    auto dst = addr(v6 ? "fd00::2" : "10.0.0.2");
    // Payload in two pieces, as a ring buffer hands it out.
    Bytes all(payload);
    build_tcp_packet(out, src, dst, h, all.first(payload.size() / 2), all.subspan(payload.size() / 2), 99);
    return out;
}

TEST(Checksum, KnownAnswers) {
    // The worked example of RFC 1071: sum 0xddf2, checksum its complement.
    std::vector<std::uint8_t> rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The words add up to 0x2ddf0. Folding the carry gives 0xddf0 + 2 = 0xddf2, whose complement
    // is 0x220d.
    EXPECT_EQ(internet_checksum(rfc), 0x220d);
    // An odd length pads with a zero byte.
    std::vector<std::uint8_t> odd = {0x01};
    EXPECT_EQ(internet_checksum(odd), static_cast<std::uint16_t>(~0x0100));
    // Carries fold back in.
    std::vector<std::uint8_t> ff(1001, 0xff);
    // The 500 full words fold to 0xffff and the lone last byte counts as 0xff00. Their sum 0x1feff
    // folds to 0xff00.
    EXPECT_EQ(internet_checksum(ff), static_cast<std::uint16_t>(~0xff00 & 0xffff));
    // Summing in pieces matches one pass.
    std::vector<std::uint8_t> data(999);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    // The first piece has an even length, so the second starts on a word boundary and needs no
    // odd-offset handling. The running sum is complemented only by the final fold.
    std::uint32_t s = checksum_add(0, Bytes(data).first(400));
    s = checksum_add(s, Bytes(data).subspan(400));
    EXPECT_EQ(checksum_fold(s), internet_checksum(data));
}

// The word-at-a-time sum against the definition: 16-bit big-endian words,
// a lone last byte padded, every carry added back.
TEST(Checksum, MatchesTheDefinitionForAnyLengthAlignmentAndSplit) {
    // Slow but plain: the 64-bit sum cannot overflow at these sizes, so carries can wait until the
    // end.
    auto reference = [](const std::uint8_t* p, std::size_t n) {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < n; i += 2) sum += (std::uint32_t{p[i]} << 8) | (i + 1 < n ? p[i + 1] : 0);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        return static_cast<std::uint16_t>(~sum & 0xffff);
    };
    std::mt19937 rng(11);
    std::vector<std::uint8_t> buf(400), copy(400);
    for (int round = 0; round < 3000; ++round) {
        // The furthest byte read is below 7 + 299 = 306, inside the 400-byte buffer. The split may
        // be 0 or n, so either piece can be empty.
        std::size_t n = rng() % 300, start = rng() % 8, split = n ? rng() % (n + 1) : 0;
        // About a quarter of the bytes are forced to 0xff to make carries frequent.
        for (auto& b : buf) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xff : rng());
        const std::uint8_t* p = buf.data() + start;
        std::uint16_t want = reference(p, n);
        ASSERT_EQ(internet_checksum(Bytes(p, n)), want) << n << " at " << start;
        // Copied and summed in two pieces, the second maybe at an odd offset.
        std::uint32_t s = checksum_copy(0, copy.data(), Bytes(p, split), false);
        // After an odd split the second piece begins with the low half of a word. With a split of
        // 3, byte 3 belongs beside byte 2, which the first call already added as a high half.
        s = checksum_copy(s, copy.data() + split, Bytes(p + split, n - split), split % 2 == 1);
        ASSERT_EQ(checksum_fold(s), want) << n << " split " << split;
        ASSERT_TRUE(std::equal(p, p + n, copy.begin()));
    }
    // The largest packets, where wide sums would carry over: all ones, then random.
    std::vector<std::uint8_t> big(70001, 0xff), big_copy(big.size());
    for (int round = 0; round < 2; ++round) {
        // Offset 0 leaves an odd length of 70001 and offset 3 an even one of 69998, at a different
        // alignment.
        for (std::size_t start : {0u, 3u}) {
            Bytes b = Bytes(big).subspan(start);
            ASSERT_EQ(internet_checksum(b), reference(b.data(), b.size())) << round << " at " << start;
            ASSERT_EQ(checksum_fold(checksum_copy(0, big_copy.data(), b, false)), reference(b.data(), b.size()));
        }
        // Refilled after the checks, so round 0 sees all ones and round 1 random bytes.
        for (auto& x : big) x = static_cast<std::uint8_t>(rng());
    }
}

TEST(Packet, RoundTripsBothVersions) {
    for (bool v6 : {true, false}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        TcpHeader h;
        h.src_port = 1;
        h.dst_port = 2;
        h.seq = 3;
        h.flags = f::syn;
        h.window = 65535;
        h.mss = 1440;
        h.wscale = 7;
        std::vector<std::uint8_t> out;
        auto src = addr(v6 ? "fd00::1" : "192.168.1.1"), dst = addr(v6 ? "fd00::2" : "192.168.1.2");
        build_tcp_packet(out, src, dst, h, {});
        // The last 8 bytes are options: 4 for the MSS and 3 for the window scale, padded to a
        // multiple of four.
        EXPECT_EQ(out.size(), (v6 ? 40u : 20u) + 20u + 8u);
        auto len = packet_length(out);
        EXPECT_EQ(len.status, PacketLength::Status::Complete);
        EXPECT_EQ(len.length, out.size());
        auto p = parse_tcp_packet(out);
        // Must be an ASSERT, since the lines below dereference the packet.
        ASSERT_TRUE(p.packet);
        EXPECT_EQ(p.packet->src, src);
        EXPECT_EQ(p.packet->dst, dst);
        EXPECT_EQ(p.packet->tcp.mss, 1440);
        EXPECT_EQ(p.packet->tcp.wscale, 7);
        EXPECT_EQ(p.packet->tcp.flags, f::syn);
        EXPECT_EQ(p.packet->tcp.seq, 3u);

        auto data = sample_packet(v6);
        auto q = parse_tcp_packet(data);
        ASSERT_TRUE(q.packet);
        EXPECT_EQ(q.packet->tcp.seq, 0xdeadbeef);
        EXPECT_EQ(std::vector<std::uint8_t>(q.packet->payload.begin(), q.packet->payload.end()),
                  (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    }
}

TEST(Packet, EveryFlippedByteIsCaught) {
    for (bool v6 : {true, false}) {
        auto good = sample_packet(v6);
        for (std::size_t i = 0; i < good.size(); ++i) {
            // IPv6 traffic class, flow label and hop limit are covered by no checksum.
            if (v6 && (i == 1 || i == 2 || i == 3 || i == 7)) continue;
            auto bad = good;
            // Flipping one bit changes a 16-bit word by 0x4000 or 0x0040. Neither is a multiple of
            // 0xffff, so a ones' complement sum over that word cannot stay the same.
            bad[i] ^= 0x40;
            auto p = parse_tcp_packet(bad);
            EXPECT_FALSE(p.packet) << (v6 ? "v6" : "v4") << " byte " << i;
        }
    }
}

TEST(Packet, RefusesWhatIsNotAPlainTcpSegment) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        PacketIssue issue;
    };
    auto v4 = sample_packet(false);
    auto udp = v4;
    udp[9] = 17;
    // The checksum field lies inside the header it covers, so it is zeroed before summing. The new
    // value keeps the header valid, leaving the protocol as the reason for refusal.
    udp[10] = udp[11] = 0;
    auto c = internet_checksum(Bytes(udp).first(20));
    udp[10] = std::uint8_t(c >> 8), udp[11] = std::uint8_t(c);
    auto frag = v4;
    frag[6] = 0x20;  // more fragments
    frag[10] = frag[11] = 0;
    c = internet_checksum(Bytes(frag).first(20));
    frag[10] = std::uint8_t(c >> 8), frag[11] = std::uint8_t(c);
    auto v6 = sample_packet(true);
    auto short_offset = v6;
    // The high half of this byte counts four-byte words, so 4 means 16 bytes and 15 means 60.
    short_offset[40 + 12] = 0x40;  // data offset 16 < 20
    auto long_offset = v6;
    long_offset[40 + 12] = 0xf0;  // 60 bytes of header in a 25-byte segment
    auto v6_frag = v6;
    // Next header 44 announces a fragment header. The IPv6 header has no checksum of its own to
    // redo.
    v6_frag[6] = 44;
    std::vector<Case> cases = {
        {"udp", udp, PacketIssue::NotTcp},
        {"ipv4 fragment", frag, PacketIssue::Fragment},
        {"ipv6 fragment header", v6_frag, PacketIssue::Fragment},
        {"data offset too small", short_offset, PacketIssue::Malformed},
        {"data offset past the end", long_offset, PacketIssue::Malformed},
        {"truncated", std::vector<std::uint8_t>(v6.begin(), v6.end() - 1), PacketIssue::Malformed},
    };
    for (const auto& k : cases) {
        auto p = parse_tcp_packet(k.bytes);
        EXPECT_FALSE(p.packet) << k.name;
        EXPECT_EQ(p.issue, k.issue) << k.name;
    }
}

TEST(Packet, SkipsIpv6ExtensionHeaders) {
    auto base = sample_packet(true);
    // Insert an 8-byte hop-by-hop header (next header TCP, padding options).
    std::vector<std::uint8_t> ext = {6, 0, 1, 4, 0, 0, 0, 0};
    std::vector<std::uint8_t> pkt(base.begin(), base.begin() + 40);
    pkt.insert(pkt.end(), ext.begin(), ext.end());
    pkt.insert(pkt.end(), base.begin() + 40, base.end());
    // The chain now runs from 0, hop-by-hop, to the 6 in the inserted header's first byte. The TCP
    // checksum stays valid because its pseudo-header counts only the TCP segment, not the
    // extension.
    pkt[6] = 0;
    // The IPv6 payload length includes extension headers: 8 + 25 = 33.
    std::uint16_t plen = static_cast<std::uint16_t>(pkt.size() - 40);
    pkt[4] = std::uint8_t(plen >> 8), pkt[5] = std::uint8_t(plen);
    auto p = parse_tcp_packet(pkt);
    ASSERT_TRUE(p.packet);
    EXPECT_EQ(p.packet->payload.size(), 5u);
}

TEST(Packet, FramingOfTheStream) {
    auto v6 = sample_packet(true);
    auto v4 = sample_packet(false);
    using S = PacketLength::Status;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        S status;
        // Zero means the length is not compared, as when too few bytes have arrived to tell it.
        std::size_t length;
    };
    std::vector<Case> cases = {
        {"empty", {}, S::NeedMore, 0},
        {"v6 header start", {v6.begin(), v6.begin() + 5}, S::NeedMore, 0},
        {"v6 body missing", {v6.begin(), v6.begin() + 40}, S::NeedMore, v6.size()},
        {"v4 whole", v4, S::Complete, v4.size()},
        {"version 5", {0x50, 0, 0, 40}, S::Invalid, 0},
        // Sized by its total length, so the stream keeps its framing; the parser rejects it.
        {"v4 header length 4 words", {0x44, 0, 0, 40}, S::NeedMore, 40},
        {"v4 total below header", {0x45, 0, 0, 19}, S::Invalid, 0},
    };
    for (const auto& c : cases) {
        auto r = packet_length(c.bytes);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status != S::Invalid && c.length) {
            EXPECT_EQ(r.length, c.length) << c.name;
        }
    }
}

TEST(Packet, RandomBytesNeverCrashTheReaders) {
    std::mt19937 rng(7);
    auto base = sample_packet(true, std::vector<std::uint8_t>(40, 9));
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::uint8_t> b;
        if (i % 2) {
            b = base;
            // Damaging a valid packet lets many inputs get past the first header checks. The cut
            // afterwards leaves anything from nothing to all 100 bytes.
            for (int k = 0; k < 3; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
            b.resize(rng() % (b.size() + 1));
        } else {
            b.resize(rng() % 120);
            for (auto& x : b) x = static_cast<std::uint8_t>(rng());
            // Only even i come here, so the choice alternates between IPv4 and IPv6. The OR keeps
            // the version, and for IPv4 a header length of at least 5 words.
            if (!b.empty()) b[0] = static_cast<std::uint8_t>((i % 4 ? 0x60 : 0x45) | (b[0] & 0x0f));
        }
        (void)packet_length(b);
        (void)parse_tcp_packet(b);
    }
}

TEST(IpAddressText, ParsesOnlyPlainAddresses) {
    struct Case {
        const char* text;
        bool ok;
        bool v6;
    };
    for (const Case& c : std::vector<Case>{{"fd00::1", true, true},
                                           {"fe80::3c2d:1a2b:3c4d:5e6f", true, true},
                                           {"10.7.0.1", true, false},
                                           {"::ffff:1.2.3.4", true, true},
                                           {"localhost", false, false},
                                           {"fe80::1%eth0", false, false},
                                           {"[fd00::1]", false, false},
                                           {"10.7.0.1:80", false, false},
                                           {"", false, false},
                                           {"1.2.3.256", false, false}}) {
        auto a = parse_ip_address(c.text);
        EXPECT_EQ(a.has_value(), c.ok) << c.text;
        if (a) {
            EXPECT_EQ(a->v6, c.v6) << c.text;
            // Compares parsed values, not text, so the printed form may differ from the input as
            // long as it names the same address.
            EXPECT_EQ(parse_ip_address(to_string(*a)), a) << c.text;
        }
    }
    // The explicit length carries the zero byte and the x into the view. A parser that stopped at
    // the zero would wrongly accept 10.0.0.1.
    EXPECT_FALSE(parse_ip_address(std::string_view("10.0.0.1\0x", 10)));
}

}  // namespace
