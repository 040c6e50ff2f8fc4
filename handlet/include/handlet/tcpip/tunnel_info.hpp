// What the phone grants when it opens a CoreDevice tunnel: the two addresses
// inside the tunnel, its MTU and the service-discovery port.
#pragma once

#include <cstdint>
#include <string>

namespace handlet {

struct TunnelInfo {
    std::string client_address;  // this host's address inside the tunnel
    std::string netmask;         // as the phone sent it; empty when absent
    std::string server_address;  // the phone's address inside the tunnel
    std::uint16_t mtu = 1500;
    std::uint16_t server_rsd_port = 0;

    bool operator==(const TunnelInfo&) const = default;
};

// The diagnostic form: TunnelInfo { client_address: "..", netmask: "..", ... }.
inline std::string to_debug_string(const TunnelInfo& info) {
    return "TunnelInfo { client_address: \"" + info.client_address + "\", netmask: \"" + info.netmask +
           "\", server_address: \"" + info.server_address + "\", mtu: " + std::to_string(info.mtu) +
           ", server_rsd_port: " + std::to_string(info.server_rsd_port) + " }";
}

}  // namespace handlet
