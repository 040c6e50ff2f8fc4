// Wi-Fi discovery: phones set up for Wi-Fi announce the remote-pairing
// service on the local network. The browser keeps the instances it heard of
// with the IPv4 endpoint each can be reached at, the addresses that announced
// themselves since the run loop last asked, and a flag raised when an address
// of this computer comes or goes. Two threads feed it from the mDNS daemon's
// streams; the run loop only takes what they collected, once per tick.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "handlet/mdns/daemon.hpp"
#include "veltrani/agent/rails/discovery_browser.hpp"
#include "veltrani/platform/clock.hpp"

namespace veltrani::agent {

inline constexpr const char* kRemotePairingService = "_remotepairing._tcp.local.";
inline constexpr const char* kDiscoveryLogTarget = "veltrani_gps_agent::discovery::daemon_backend";
// A withdrawn instance is still handed out this long, so that a phone that
// re-announces at once never drops out.
inline constexpr std::chrono::seconds kWithdrawnGrace{6};

// Not 0.0.0.0, not 127.x.x.x, not 169.254.x.x.
bool is_usable_endpoint_address(const asio::ip::address_v4& address);
// IPv4 as above; IPv6 not ::, not ::1 and not in fe80::/10.
bool is_routable_host_address(const asio::ip::address& address);

struct RemotePairingEndpoint {
    asio::ip::address address;
    std::uint16_t port = 0;
    std::optional<std::chrono::steady_clock::time_point> withdrawn_at;
};

// The table the browse thread fills and the run loop takes from, behind one
// lock. Once a thread failed while holding the lock, it is broken: updates
// are dropped and the takes come back empty until the browser is replaced.
class DiscoveryTable {
public:
    explicit DiscoveryTable(std::shared_ptr<const platform::Clock> clock);

    void on_resolved(const handlet::mdns::ServiceInfo& record);
    void on_removed(const std::string& fullname);

    std::unordered_set<asio::ip::address> take_announced_addresses();
    std::vector<DiscoveredEndpoint> take_discovered_endpoints();

    bool broken() const;
    // Runs `update` under the lock; a failure inside breaks the lock and goes on.
    template <class F>
    bool locked_update(F&& update);

private:
    struct State {
        std::unordered_map<std::string, RemotePairingEndpoint> endpoints;
        std::unordered_set<std::string> unusable_names;
        std::unordered_set<asio::ip::address> announced;
        std::optional<std::pair<asio::ip::address, std::uint16_t>> last_found;
    };

    std::shared_ptr<const platform::Clock> clock_;
    mutable std::mutex mutex_;
    bool broken_ = false;
    State state_;
};

// The bodies of the two threads: each waits on its stream until it closes.
void watch_remotepairing_browse(std::shared_ptr<std::atomic<bool>> browse_alive,
                                handlet::mdns::EventReceiver<handlet::mdns::BrowseEvent> events,
                                std::shared_ptr<DiscoveryTable> table);
void watch_host_addresses(handlet::mdns::EventReceiver<handlet::mdns::DaemonEvent> events,
                          std::shared_ptr<std::atomic<bool>> network_changed);
// One daemon event of the host-address thread.
void handle_daemon_event(const handlet::mdns::DaemonEvent& event, std::atomic<bool>& network_changed);

// Starts the daemon, its browse of the remote-pairing service and both
// threads; nothing when the daemon, the browse or the browse thread could not
// be made (the caller says so). Destroying the browser shuts the daemon down.
std::unique_ptr<DiscoveryBrowserHandle> start_mdns_browser();
std::unique_ptr<DiscoveryBrowserHandle> start_mdns_browser(std::shared_ptr<const platform::Clock> clock);

// A search of its own: the first resolved instance with a usable IPv4 address
// within `time_limit`, or nothing (whatever the reason). Blocks its caller.
std::optional<std::pair<asio::ip::address_v4, std::uint16_t>> browse_remotepairing_once(
    std::chrono::milliseconds time_limit);

}  // namespace veltrani::agent
