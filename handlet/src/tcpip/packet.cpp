#include "handlet/tcpip/packet.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "veltrani/bytes.hpp"

namespace handlet::tcpip {

namespace {

using veltrani::load_be16;
using veltrani::load_be32;
using veltrani::store_be16;
using veltrani::store_be32;

constexpr std::uint8_t proto_tcp = 6;

// Sum of the pseudo-header that the TCP checksum covers.
std::uint32_t pseudo_header_sum(const IpAddress& src, const IpAddress& dst, std::size_t tcp_length) {
    std::uint32_t sum = checksum_add(0, Bytes(src.bytes.data(), src.size()));
    sum = checksum_add(sum, Bytes(dst.bytes.data(), dst.size()));
    sum += proto_tcp;
    sum += static_cast<std::uint32_t>(tcp_length >> 16);
    sum += static_cast<std::uint32_t>(tcp_length & 0xffff);
    return sum;
}

void parse_options(Bytes opts, TcpHeader& h) {
    std::size_t i = 0;
    while (i < opts.size()) {
        std::uint8_t kind = opts[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= opts.size()) break;
        std::size_t len = opts[i + 1];
        if (len < 2 || i + len > opts.size()) break;  // malformed: ignore the rest
        if (kind == 2 && len == 4) h.mss = load_be16(&opts[i + 2]);
        if (kind == 3 && len == 3) h.wscale = opts[i + 2];
        i += len;
    }
}

}  // namespace

PacketLength packet_length(Bytes b) {
    using S = PacketLength::Status;
    if (b.empty()) return {S::NeedMore, 0};
    std::uint8_t version = b[0] >> 4;
    if (version == 4) {
        if (b.size() < 4) return {S::NeedMore, 0};
        std::size_t ihl = std::size_t(b[0] & 0x0f) * 4;
        std::size_t total = load_be16(&b[2]);
        // A bad header length still leaves the packet's size readable: the
        // packet is skipped (and rejected by the parser), the framing kept.
        (void)ihl;
        if (total < ipv4_header_size) return {S::Invalid, 0};
        return {b.size() >= total ? S::Complete : S::NeedMore, total};
    }
    if (version == 6) {
        if (b.size() < 6) return {S::NeedMore, 0};
        std::size_t total = ipv6_header_size + load_be16(&b[4]);
        return {b.size() >= total ? S::Complete : S::NeedMore, total};
    }
    return {S::Invalid, 0};
}

namespace {

// Folds a 64-bit native-order sum of 16-bit words to 16 bits.
std::uint16_t fold64(std::uint64_t s) {
    s = (s & 0xffffffffu) + (s >> 32);
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    return static_cast<std::uint16_t>(s);
}

// The last bytes, fewer than 8, zero-padded to a whole word: a lone last
// byte is the first byte of its 16-bit word, as the checksum wants.
std::uint64_t tail_sum(const std::uint8_t* p, std::size_t n, std::uint8_t* copy_to) {
    std::uint64_t a = 0;
    std::memcpy(&a, p, n);
    if (copy_to) std::memcpy(copy_to, p, n);
    return (a & 0xffffffffu) + (a >> 32);
}

// native_sum: the ones' complement sum of `n` bytes taken as native-order
// 16-bit words; when `copy_to` is given the bytes are copied there in the
// same pass. Returned folded to 16 bits, still in native order.
#if defined(__SSE2__)
// Each 16-byte vector adds as four 32-bit lanes widened into two 64-bit
// sums, which cannot overflow for any buffer this stack handles; the copy,
// when asked, stores the vectors just loaded.
std::uint16_t sse2_sum(const std::uint8_t* p, std::size_t n, std::uint8_t* copy_to) {
    const __m128i zero = _mm_setzero_si128();
    __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    auto add = [&](__m128i& acc_lo, __m128i& acc_hi, __m128i v) {
        acc_lo = _mm_add_epi64(acc_lo, _mm_unpacklo_epi32(v, zero));
        acc_hi = _mm_add_epi64(acc_hi, _mm_unpackhi_epi32(v, zero));
    };
    while (n >= 32) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        if (copy_to) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(copy_to), a);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(copy_to + 16), b);
            copy_to += 32;
        }
        add(s0, s1, a);
        add(s2, s3, b);
        p += 32;
        n -= 32;
    }
    if (n >= 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (copy_to) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(copy_to), a);
            copy_to += 16;
        }
        add(s0, s1, a);
        p += 16;
        n -= 16;
    }
    __m128i v = _mm_add_epi64(_mm_add_epi64(s0, s1), _mm_add_epi64(s2, s3));
    std::uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), v);
    std::uint64_t s = lanes[0] + lanes[1];
    if (n >= 8) {
        s += tail_sum(p, 8, copy_to);
        if (copy_to) copy_to += 8;
        p += 8;
        n -= 8;
    }
    if (n > 0) s += tail_sum(p, n, copy_to);
    return fold64(s);
}

// The same with 32-byte vectors where the processor has them; what is left
// under 64 bytes (at an even offset) goes to the 16-byte form.
__attribute__((target("avx2"))) std::uint16_t avx2_sum(const std::uint8_t* p, std::size_t n,
                                                       std::uint8_t* copy_to) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    while (n >= 64) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        if (copy_to) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy_to), a);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy_to + 32), b);
            copy_to += 64;
        }
        s0 = _mm256_add_epi64(s0, _mm256_unpacklo_epi32(a, zero));
        s1 = _mm256_add_epi64(s1, _mm256_unpackhi_epi32(a, zero));
        s2 = _mm256_add_epi64(s2, _mm256_unpacklo_epi32(b, zero));
        s3 = _mm256_add_epi64(s3, _mm256_unpackhi_epi32(b, zero));
        p += 64;
        n -= 64;
    }
    __m256i v = _mm256_add_epi64(_mm256_add_epi64(s0, s1), _mm256_add_epi64(s2, s3));
    std::uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), v);
    std::uint64_t s = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    return fold64(s + sse2_sum(p, n, copy_to));
}

std::uint16_t native_sum(const std::uint8_t* p, std::size_t n, std::uint8_t* copy_to) {
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide ? avx2_sum(p, n, copy_to) : sse2_sum(p, n, copy_to);
}
#else
// Each 8-byte word adds as two 32-bit halves into 64-bit sums, which
// cannot overflow for any packet; independent sums keep the adds apart.
std::uint16_t native_sum(const std::uint8_t* p, std::size_t n, std::uint8_t* copy_to) {
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    constexpr std::uint64_t low = 0xffffffffu;
    while (n >= 32) {
        std::uint64_t a, b, c, d;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        std::memcpy(&c, p + 16, 8);
        std::memcpy(&d, p + 24, 8);
        if (copy_to) {
            std::memcpy(copy_to, p, 32);
            copy_to += 32;
        }
        s0 += (a & low) + (a >> 32);
        s1 += (b & low) + (b >> 32);
        s2 += (c & low) + (c >> 32);
        s3 += (d & low) + (d >> 32);
        p += 32;
        n -= 32;
    }
    while (n >= 8) {
        s0 += tail_sum(p, 8, copy_to);
        if (copy_to) copy_to += 8;
        p += 8;
        n -= 8;
    }
    if (n > 0) s1 += tail_sum(p, n, copy_to);
    // For any packet each sum stays far below 2^62: their total cannot overflow.
    return fold64(s0 + s1 + s2 + s3);
}
#endif

// A native-order sum as the network-order sum that the checksum is made of.
std::uint32_t to_network_sum(std::uint16_t native) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::uint16_t>((native >> 8) | (native << 8));
    return native;
}

std::uint32_t add_folded(std::uint32_t sum, std::uint32_t part) {
    std::uint64_t acc = std::uint64_t{sum} + part;
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<std::uint32_t>(acc);
}

}  // namespace

std::uint32_t checksum_add(std::uint32_t sum, Bytes data) {
    // The caller gives pieces of even length except possibly the last.
    return add_folded(sum, to_network_sum(native_sum(data.data(), data.size(), nullptr)));
}

std::uint32_t checksum_copy(std::uint32_t sum, std::uint8_t* to, Bytes data, bool odd_offset) {
    std::uint32_t part = to_network_sum(native_sum(data.data(), data.size(), to));
    // Bytes that start at an odd offset of the segment sit in the other half
    // of each 16-bit word: their sum is the byte-swapped one.
    if (odd_offset) part = static_cast<std::uint16_t>((part >> 8) | (part << 8));
    return add_folded(sum, part);
}

std::uint16_t checksum_fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::uint16_t internet_checksum(Bytes data, std::uint32_t initial) {
    return checksum_fold(checksum_add(initial, data));
}

ParsedPacket parse_tcp_packet(Bytes pkt) {
    ParsedPacket r;
    auto fail = [&](PacketIssue issue) {
        r.issue = issue;
        return r;
    };
    PacketLength len = packet_length(pkt);
    if (len.status != PacketLength::Status::Complete || len.length != pkt.size()) return fail(PacketIssue::Malformed);

    TcpPacket out;
    Bytes seg;
    if ((pkt[0] >> 4) == 4) {
        std::size_t ihl = std::size_t(pkt[0] & 0x0f) * 4;
        if (ihl < ipv4_header_size || pkt.size() < ihl) return fail(PacketIssue::Malformed);
        if (internet_checksum(pkt.first(ihl)) != 0) return fail(PacketIssue::BadChecksum);
        std::uint16_t frag = load_be16(&pkt[6]);
        if ((frag & 0x2000) != 0 || (frag & 0x1fff) != 0) return fail(PacketIssue::Fragment);
        if (pkt[9] != proto_tcp) return fail(PacketIssue::NotTcp);
        std::array<std::uint8_t, 4> a{}, b{};
        std::memcpy(a.data(), &pkt[12], 4);
        std::memcpy(b.data(), &pkt[16], 4);
        out.src = IpAddress::v4_from(a);
        out.dst = IpAddress::v4_from(b);
        seg = pkt.subspan(ihl);
    } else {
        if (pkt.size() < ipv6_header_size) return fail(PacketIssue::Malformed);
        std::array<std::uint8_t, 16> a{}, b{};
        std::memcpy(a.data(), &pkt[8], 16);
        std::memcpy(b.data(), &pkt[24], 16);
        out.src = IpAddress::v6_from(a);
        out.dst = IpAddress::v6_from(b);
        std::uint8_t next = pkt[6];
        std::size_t off = ipv6_header_size;
        // Skip the extension headers a peer may put before TCP; a bounded walk.
        for (int hops = 0; hops < 8; ++hops) {
            if (next == proto_tcp) break;
            if (next == 44) return fail(PacketIssue::Fragment);
            if (next != 0 && next != 43 && next != 60) return fail(PacketIssue::NotTcp);
            if (off + 8 > pkt.size()) return fail(PacketIssue::Malformed);
            std::uint8_t following = pkt[off];
            std::size_t ext = (std::size_t(pkt[off + 1]) + 1) * 8;
            if (off + ext > pkt.size()) return fail(PacketIssue::Malformed);
            next = following;
            off += ext;
        }
        if (next != proto_tcp) return fail(PacketIssue::NotTcp);
        seg = pkt.subspan(off);
    }

    if (seg.size() < tcp_header_size) return fail(PacketIssue::Malformed);
    std::size_t doff = std::size_t(seg[12] >> 4) * 4;
    if (doff < tcp_header_size || doff > seg.size()) return fail(PacketIssue::Malformed);
    if (checksum_fold(checksum_add(pseudo_header_sum(out.src, out.dst, seg.size()), seg)) != 0)
        return fail(PacketIssue::BadChecksum);

    TcpHeader& h = out.tcp;
    h.src_port = load_be16(&seg[0]);
    h.dst_port = load_be16(&seg[2]);
    h.seq = load_be32(&seg[4]);
    h.ack = load_be32(&seg[8]);
    h.flags = seg[13] & 0x3f;
    h.window = load_be16(&seg[14]);
    parse_options(seg.subspan(tcp_header_size, doff - tcp_header_size), h);
    out.payload = seg.subspan(doff);
    r.packet = out;
    return r;
}

std::size_t tcp_options_size(const TcpHeader& tcp) {
    std::size_t n = 0;
    if (tcp.mss != 0) n += 4;
    if (tcp.wscale >= 0) n += 4;  // NOP + window scale
    return n;
}

std::size_t tcp_packet_size(bool v6, const TcpHeader& tcp, std::size_t payload) {
    return ip_header_size(v6) + tcp_header_size + tcp_options_size(tcp) + payload;
}

void build_tcp_packet(std::vector<std::uint8_t>& out, const IpAddress& src, const IpAddress& dst,
                      const TcpHeader& tcp, Bytes a, Bytes b, std::uint16_t ip_id) {
    const std::size_t start = out.size();
    out.resize(start + tcp_packet_size(src.v6, tcp, a.size() + b.size()));
    write_tcp_packet(out.data() + start, src, dst, tcp, a, b, ip_id);
}

void write_tcp_packet(std::uint8_t* ip, const IpAddress& src, const IpAddress& dst, const TcpHeader& tcp, Bytes a,
                      Bytes b, std::uint16_t ip_id) {
    const std::size_t ip_len = ip_header_size(src.v6);
    const std::size_t tcp_len = tcp_header_size + tcp_options_size(tcp);
    const std::size_t seg_len = tcp_len + a.size() + b.size();
    std::memset(ip, 0, ip_len + tcp_len);
    if (src.v6) {
        ip[0] = 0x60;
        store_be16(ip + 4, static_cast<std::uint16_t>(seg_len));
        ip[6] = proto_tcp;
        ip[7] = 64;
        std::memcpy(ip + 8, src.bytes.data(), 16);
        std::memcpy(ip + 24, dst.bytes.data(), 16);
    } else {
        ip[0] = 0x45;
        store_be16(ip + 2, static_cast<std::uint16_t>(ip_len + seg_len));
        store_be16(ip + 4, ip_id);
        store_be16(ip + 6, 0x4000);  // don't fragment
        ip[8] = 64;
        ip[9] = proto_tcp;
        std::memcpy(ip + 12, src.bytes.data(), 4);
        std::memcpy(ip + 16, dst.bytes.data(), 4);
        store_be16(ip + 10, internet_checksum(Bytes(ip, ip_len)));
    }
    std::uint8_t* t = ip + ip_len;
    store_be16(t, tcp.src_port);
    store_be16(t + 2, tcp.dst_port);
    store_be32(t + 4, tcp.seq);
    store_be32(t + 8, tcp.ack);
    t[12] = static_cast<std::uint8_t>((tcp_len / 4) << 4);
    t[13] = tcp.flags;
    store_be16(t + 14, tcp.window);
    std::uint8_t* o = t + tcp_header_size;
    if (tcp.mss != 0) {
        o[0] = 2;
        o[1] = 4;
        store_be16(o + 2, tcp.mss);
        o += 4;
    }
    if (tcp.wscale >= 0) {
        o[0] = 1;
        o[1] = 3;
        o[2] = 3;
        o[3] = static_cast<std::uint8_t>(tcp.wscale);
    }
    std::uint8_t* data = t + tcp_len;
    // The payload is summed while it is copied: one pass over its bytes.
    std::uint32_t sum = pseudo_header_sum(src, dst, seg_len);
    sum = checksum_add(sum, Bytes(t, tcp_len));
    if (!a.empty()) sum = checksum_copy(sum, data, a, false);
    if (!b.empty()) sum = checksum_copy(sum, data + a.size(), b, (a.size() & 1) != 0);
    store_be16(t + 16, checksum_fold(sum));
}

}  // namespace handlet::tcpip
