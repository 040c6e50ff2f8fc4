#pragma once
// One remote-pairing instance found on the local network, as the run loop
// copies it out of the mDNS browser's table each tick.

#include <cstdint>
#include <string>

#include <asio/ip/address.hpp>

namespace veltrani::agent {

struct DiscoveredEndpoint {
    std::string name;  // the instance's full name, as the browser reports it
    std::uint16_t port = 0;
    asio::ip::address address;

    bool operator==(const DiscoveredEndpoint&) const = default;
};

}  // namespace veltrani::agent
