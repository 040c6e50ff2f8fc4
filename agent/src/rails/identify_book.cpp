/*
 * Keeps what identification has learned about IP addresses: which device was confirmed there and
 * when it was last seen, until when an address is backed off, and which addresses are ours. The
 * book functions edit these three collections, while the rail helpers only read rails and copy
 * endpoints out. Nothing here takes a lock or reads a clock; the current time comes in as `now`.
 */
#include "veltrani/agent/rails/identify_book.hpp"

#include <fmt/format.h>

#include "veltrani/log.hpp"

namespace veltrani::agent {

void IdentifyBook::clear() {
    identified.clear();
    backoff_until.clear();
    ours.clear();
}

// Replaces whatever device was recorded at the address and restarts its age.
void IdentifyBook::record_confirmation(const asio::ip::address& address, std::string udid, SteadyTime now) {
    identified[address] = IdentifiedAddress{std::move(udid), now};
    ours.insert(address);
}

// The time returned may already have passed, since an expired entry can remain until
// refresh_endpoint_sightings sweeps it.
std::optional<SteadyTime> IdentifyBook::backoff(const asio::ip::address& address) const {
    auto it = backoff_until.find(address);
    if (it == backoff_until.end()) return std::nullopt;
    return it->second;
}

void vouch_rail_addresses(IdentifyBook& book, const UdidSet& udids, const UdidAddressMap& addresses) {
    for (const auto& udid : udids) {
        auto it = addresses.find(udid);
        if (it == addresses.end()) continue;
        // Only an address that is new to `ours` goes on, so a backoff earned after that is kept.
        if (!book.ours.insert(it->second).second) continue;
        log::debug(kWirelessLogTarget,
                   fmt::format("identify: {} is ours by lockdown; dropping the stranger backoff it earned before we "
                               "knew that",
                               it->second.to_string()));
        book.backoff_until.erase(it->second);
    }
}

// Removes only the identification; `ours` and any backoff stay as they are.
void forget_retired_rail_address(IdentifyBook& book, const asio::ip::address& address) {
    if (book.identified.erase(address) == 0) return;
    log::debug(kWirelessLogTarget,
               fmt::format("identify: {}'s rail was retired; it no longer vouches for a device", address.to_string()));
}

void drop_backoff_for_announced(IdentifyBook& book, const AddressSet& announced) {
    for (const auto& address : announced) {
        if (book.backoff_until.erase(address) == 0) continue;
        log::debug(kWirelessLogTarget,
                   fmt::format("identify: {} announced itself; dropping its backoff", address.to_string()));
    }
}

// Sightings are stamped before old entries are swept, so an address seen in this pass survives
// however old its stamp was. A suspect address is not stamped and ages out even while it is still
// advertised.
void refresh_endpoint_sightings(IdentifyBook& book, const std::vector<DiscoveredEndpoint>& endpoints,
                                const AddressSet& suspect, SteadyTime now) {
    std::erase_if(book.backoff_until, [&](const auto& entry) { return entry.second <= now; });
    for (const auto& endpoint : endpoints) {
        if (suspect.contains(endpoint.address)) continue;
        auto it = book.identified.find(endpoint.address);
        if (it != book.identified.end()) it->second.seen_at = now;
    }
    std::erase_if(book.identified, [&](const auto& entry) {
        // A stamp "in the future" (the clock went back) counts as just now.
        const auto age = now > entry.second.seen_at ? now - entry.second.seen_at : SteadyTime::duration::zero();
        return age >= kIdentifiedForgetAfter;
    });
}

// One disconnected pass is not enough; a rail counts from the second on.
AddressSet collect_wireless_rail_addresses(const std::unordered_map<std::string, Rail>& rails) {
    AddressSet out;
    for (const auto& [udid, rail] : rails)
        if (rail.link == RailLink::WirelessTunnel && rail.endpoint && rail.disconnected_passes >= 2)
            out.insert(rail.endpoint->address);
    return out;
}

// Overwrites an endpoint that `out` already holds for the same device.
void seed_rail_endpoints(const std::unordered_map<std::string, Rail>& rails, const UdidSet& udids, EndpointMap& out) {
    for (const auto& [udid, rail] : rails)
        if (rail.link == RailLink::WirelessTunnel && rail.endpoint && udids.contains(udid))
            out.insert_or_assign(udid, *rail.endpoint);
}

bool is_unprobeable_address(const asio::ip::address& address) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254) || address.to_v4().is_unspecified();
    }
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    // The mask keeps the top two bits of the second byte: febf still matches, fec0 does not.
    const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;  // fe80::/10
    return v6.is_unspecified() || v6.is_loopback() || link_local;
}

}  // namespace veltrani::agent
