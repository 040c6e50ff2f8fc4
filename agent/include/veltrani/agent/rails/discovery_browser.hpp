#pragma once
// What the run loop sees of Wi-Fi discovery: the remote-pairing instances the
// mDNS browser found, and the browser itself behind a small interface so the
// run loop can be driven by a scripted one in tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/ip/address.hpp>

namespace veltrani::agent {

// One remote-pairing instance, as the run loop copies it out of the browser's
// table each tick.
struct DiscoveredEndpoint {
    std::string name;  // the instance's full name, as the browser reports it
    std::uint16_t port = 0;
    asio::ip::address address;

    bool operator==(const DiscoveredEndpoint&) const = default;
};

// A running browser. Destroying it closes it: the daemon is asked to shut
// down without waiting for its answer.
class DiscoveryBrowserHandle {
public:
    virtual ~DiscoveryBrowserHandle() = default;

    // The addresses that resolved to a usable endpoint since the last call.
    virtual std::unordered_set<asio::ip::address> take_announced_addresses() = 0;
    // Drops entries withdrawn 6 s or more ago, then copies the rest.
    virtual std::vector<DiscoveredEndpoint> take_discovered_endpoints() = 0;
    // False once the browse thread has ended.
    virtual bool browse_alive() const = 0;
    // Whether a host address came or went since the last call (exchanged with false).
    virtual bool take_network_changed() = 0;
    // A status request reached the daemon.
    virtual bool daemon_running() = 0;
};

// Starts a browser; nothing when the daemon, the browse or its thread could not be made.
using StartDiscoveryBrowser = std::function<std::unique_ptr<DiscoveryBrowserHandle>()>;

}  // namespace veltrani::agent
