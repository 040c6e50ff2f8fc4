// IP and TCP wire forms: framing of packets on the tunnel stream, checksums,
// and reading and writing TCP segments inside IPv4 or IPv6 packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "handlet/tcpip/ip_address.hpp"

namespace handlet::tcpip {

using Bytes = std::span<const std::uint8_t>;

namespace tcp_flag {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
}  // namespace tcp_flag

inline constexpr std::size_t ipv4_header_size = 20;
inline constexpr std::size_t ipv6_header_size = 40;
inline constexpr std::size_t tcp_header_size = 20;
// The largest packet the tunnel framing can describe (IPv6: 40 + 65535).
inline constexpr std::size_t max_packet_size = ipv6_header_size + 65535;

struct TcpHeader {
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 0;
    // Options: 0 / -1 when absent.
    std::uint16_t mss = 0;
    int wscale = -1;

    bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

// The size of the packet that starts the stream's buffered bytes.
struct PacketLength {
    enum class Status { NeedMore, Complete, Invalid } status = Status::NeedMore;
    std::size_t length = 0;  // valid when Complete
};
// Looks at the version nibble and the length field only; `Invalid` means the
// stream has lost its framing (unknown version or an impossible length).
PacketLength packet_length(Bytes buffered);

// The Internet checksum (ones' complement of the ones' complement sum).
std::uint16_t internet_checksum(Bytes data, std::uint32_t initial = 0);
// The running 32-bit sum before folding, for checksums over several pieces.
std::uint32_t checksum_add(std::uint32_t sum, Bytes data);
std::uint16_t checksum_fold(std::uint32_t sum);
// Copies `data` to `to` and adds it to the running sum in the same pass;
// `odd_offset` when the bytes start at an odd offset of what is summed.
std::uint32_t checksum_copy(std::uint32_t sum, std::uint8_t* to, Bytes data, bool odd_offset);

struct TcpPacket {
    IpAddress src;
    IpAddress dst;
    TcpHeader tcp;
    Bytes payload;  // points into the packet handed to parse_tcp_packet
};

enum class PacketIssue { NotTcp, Malformed, BadChecksum, Fragment };

// Reads one whole IP packet; anything but a well-formed, correctly
// checksummed, unfragmented TCP segment is reported, never trusted.
struct ParsedPacket {
    std::optional<TcpPacket> packet;
    PacketIssue issue = PacketIssue::NotTcp;  // valid when packet is empty
};
ParsedPacket parse_tcp_packet(Bytes packet);

// Appends one IP packet carrying the segment to `out`. The payload is the
// concatenation of `a` and `b` (a ring buffer may hand it out in two pieces).
// `ip_id` is used for IPv4 only. src and dst must be of the same version.
void build_tcp_packet(std::vector<std::uint8_t>& out, const IpAddress& src, const IpAddress& dst,
                      const TcpHeader& tcp, Bytes a, Bytes b = {}, std::uint16_t ip_id = 0);

// The same into caller-owned memory of exactly tcp_packet_size bytes.
std::size_t tcp_packet_size(bool v6, const TcpHeader& tcp, std::size_t payload);
void write_tcp_packet(std::uint8_t* out, const IpAddress& src, const IpAddress& dst, const TcpHeader& tcp, Bytes a,
                      Bytes b = {}, std::uint16_t ip_id = 0);

std::size_t tcp_options_size(const TcpHeader& tcp);
inline std::size_t ip_header_size(bool v6) { return v6 ? ipv6_header_size : ipv4_header_size; }

// 32-bit sequence-number arithmetic modulo 2^32.
inline bool seq_lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool seq_le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool seq_gt(std::uint32_t a, std::uint32_t b) { return seq_lt(b, a); }
inline bool seq_ge(std::uint32_t a, std::uint32_t b) { return seq_le(b, a); }

}  // namespace handlet::tcpip
