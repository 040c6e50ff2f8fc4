// What the run loop remembers about the addresses its mDNS browser reports:
// which address answered as which device, which addresses are known to be
// ours, and which to leave alone for a while. It keeps identify probes rare.
// Owned and touched only by the run loop's task; kept in memory only.
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "veltrani/agent/device_sets.hpp"
#include "veltrani/agent/rails/discovery_browser.hpp"
#include "veltrani/agent/rails/rail_manager.hpp"

namespace veltrani::agent {

inline constexpr std::string_view kWirelessLogTarget = "veltrani_gps_agent::wireless";

// An identification not seen among the live endpoints this long is dropped.
inline constexpr std::chrono::seconds kIdentifiedForgetAfter{90};

using SteadyTime = std::chrono::steady_clock::time_point;
using AddressSet = std::unordered_set<asio::ip::address>;
// udid -> the address at which something happened to it, in udid order.
using UdidAddressMap = std::map<std::string, asio::ip::address, std::less<>>;

struct IdentifiedAddress {
    std::string udid;
    SteadyTime seen_at{};
};

struct IdentifyBook {
    std::unordered_map<asio::ip::address, IdentifiedAddress> identified;
    std::unordered_map<asio::ip::address, SteadyTime> backoff_until;
    AddressSet ours;
    // udid -> why the device could not be trusted over Wi-Fi (a peer that
    // answered for it failed the check, or its record is damaged), kept
    // between the probes so that its status goes on saying so until the
    // device is reached again.
    std::map<std::string, std::string, std::less<>> untrusted;
    // What was last said at warn about each udid's trust, so that a tick
    // after tick repeats nothing; and the udids whose record authenticates
    // no device, told once each.
    std::map<std::string, std::string, std::less<>> told_untrusted;
    UdidSet told_unauthenticated;
    // udid -> the address whose phone took pair-verify but refused this
    // computer's TLS-PSK key; kept, and said once per address, until the
    // device is reached again.
    std::map<std::string, std::string, std::less<>> key_refused;

    void clear();
    // Identified plus backed-off addresses (what a network change drops).
    std::size_t entry_count() const { return identified.size() + backoff_until.size(); }

    // A probe confirmed `udid` at `address`.
    void record_confirmation(const asio::ip::address& address, std::string udid, SteadyTime now);
    void set_backoff(const asio::ip::address& address, SteadyTime until) { backoff_until[address] = until; }

    bool is_identified(const asio::ip::address& address) const { return identified.contains(address); }
    bool is_ours(const asio::ip::address& address) const { return ours.contains(address); }
    std::optional<SteadyTime> backoff(const asio::ip::address& address) const;
};

// For each udid of `udids` that `addresses` holds: its address becomes ours,
// and when it was not ours before, loses the back-off it earned as a stranger.
void vouch_rail_addresses(IdentifyBook& book, const UdidSet& udids, const UdidAddressMap& addresses);
// A retired or forgotten rail no longer vouches for its address; the address
// stays ours and keeps any back-off.
void forget_retired_rail_address(IdentifyBook& book, const asio::ip::address& address);
// Addresses that announced themselves again are probed again at once.
void drop_backoff_for_announced(IdentifyBook& book, const AddressSet& announced);
// Ends the back-offs due by `now`, stamps the identified addresses seen among
// the live endpoints (suspect ones excepted) and drops those unseen for 90 s.
void refresh_endpoint_sightings(IdentifyBook& book, const std::vector<DiscoveredEndpoint>& endpoints,
                                const AddressSet& suspect, SteadyTime now);

// The addresses of the Wi-Fi tunnel rails whose last two or more passes found
// the device not connected: they are probed again rather than trusted.
AddressSet collect_wireless_rail_addresses(const std::unordered_map<std::string, Rail>& rails);
// The endpoints of the Wi-Fi tunnel rails of `udids` (last tick's connected
// devices), added to `out`.
void seed_rail_endpoints(const std::unordered_map<std::string, Rail>& rails, const UdidSet& udids, EndpointMap& out);

// Loopback, link-local and unspecified addresses never lead to a phone of ours.
bool is_unprobeable_address(const asio::ip::address& address);

}  // namespace veltrani::agent
