// IPv4 and IPv6 addresses as the tunnel's stack uses them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace handlet::tcpip {

struct IpAddress {
    bool v6 = false;
    // IPv4 uses the first 4 bytes; the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};

    std::size_t size() const { return v6 ? 16 : 4; }
    bool operator==(const IpAddress&) const = default;

    static IpAddress v4_from(std::array<std::uint8_t, 4> b);
    static IpAddress v6_from(const std::array<std::uint8_t, 16>& b);
};

// Dotted IPv4 or IPv6 text (no scope, no port, no brackets); nullopt otherwise.
std::optional<IpAddress> parse_ip_address(std::string_view text);
std::string to_string(const IpAddress& address);

}  // namespace handlet::tcpip
