/*
 * Builds addresses from raw bytes and converts them from and to text with inet_pton and inet_ntop.
 * The v6 flag decides how the shared byte array is read: an IPv4 address uses just its first 4
 * bytes.
 */
#include "handlet/tcpip/ip_address.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>

namespace handlet::tcpip {

IpAddress IpAddress::v4_from(std::array<std::uint8_t, 4> b) {
    IpAddress a;
    std::memcpy(a.bytes.data(), b.data(), 4);
    return a;
}

IpAddress IpAddress::v6_from(const std::array<std::uint8_t, 16>& b) {
    IpAddress a;
    a.v6 = true;
    a.bytes = b;
    return a;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    // inet_pton needs a terminated string; anything longer than the longest
    // IPv6 text cannot be an address.
    if (text.empty() || text.size() > 45) return std::nullopt;
    char buf[46];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    if (std::memchr(buf, '\0', text.size()) != nullptr) return std::nullopt;
    IpAddress a;
    if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) return a;
    a = IpAddress{};
    a.v6 = true;
    if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) return a;
    return std::nullopt;
}

std::string to_string(const IpAddress& address) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buf, sizeof buf);
    return buf;
}

}  // namespace handlet::tcpip
