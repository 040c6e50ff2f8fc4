// Service discovery inside the CoreDevice tunnel: one RemoteXPC exchange with
// the phone's RSD port gives every service it offers with the port to reach it
// on. The channel is closed before `connect_rsd` returns; the record it gives
// is a plain value, read by whoever later connects to a service.
//
//     auto stream = co_await connect_tunnel_tcp(adapter, info.server_rsd_port);
//     auto rsd = co_await connect_rsd(std::move(stream).value());
//     auto service = find_rsd_service(*rsd, "com.apple.instruments.dtservicehub");
//     // then a fresh tunnel connection to service->port and the RSD check-in
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/plist/value.hpp"
#include "handlet/stream/device_stream.hpp"

namespace handlet {

struct RsdService {
    std::string entitlement;
    std::uint16_t port = 0;
    bool uses_remote_xpc = false;
    std::optional<std::vector<std::string>> features;
    std::optional<std::int64_t> service_version;
    bool operator==(const RsdService&) const = default;
};

struct RsdHandshake {
    std::string uuid;
    // Keyed by the exact, case-sensitive service name.
    std::unordered_map<std::string, RsdService> services;
    std::unordered_map<std::string, PlistValue> properties;
    std::int64_t protocol_version = 0;
};

// Set-up, "Handshake" request, reply, decode; the stream is closed when this
// returns, after success and after every failure. No time limit of its own:
// callers bound the whole call.
asio::awaitable<DeviceResult<RsdHandshake>> connect_rsd(DeviceStreamPtr stream);

// Decodes the reply (already converted to a property list). Malformed
// services are left out after a warning; a missing "Services" dictionary,
// "MessagingProtocolVersion", "UUID" or "Properties" fails with
// UnexpectedResponse, checked in that order.
DeviceResult<RsdHandshake> decode_rsd_handshake(const PlistValue& reply);

// A copy of the named service, or ServiceNotFound.
DeviceResult<RsdService> find_rsd_service(const RsdHandshake& handshake, std::string_view name);

// A service's "Port" text: ASCII digits after at most one "+", 0 to 65535.
std::optional<std::uint16_t> parse_rsd_port(std::string_view text);

}  // namespace handlet
