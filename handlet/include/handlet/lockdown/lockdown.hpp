// The lockdown client: the phone's gatekeeper on device port 62078. Reads and
// changes device values, starts the encrypted session and starts services.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "handlet/error.hpp"
#include "handlet/plist/pairing_file.hpp"
#include "handlet/plist/value.hpp"
#include "handlet/stream/device_connection.hpp"
#include "handlet/usbmuxd/provider.hpp"

namespace handlet {

inline constexpr std::uint16_t kLockdownPort = 62078;

struct LockdownClient {
    DeviceConnection connection;
};

struct StartedService {
    std::uint16_t port = 0;
    bool ssl = false;
    bool operator==(const StartedService&) const = default;
};

asio::awaitable<DeviceResult<LockdownClient>> connect_lockdown(const DeviceProvider& provider);

asio::awaitable<DeviceResult<PlistValue>> lockdown_get_value(LockdownClient& client,
                                                             std::optional<std::string> key,
                                                             std::optional<std::string> domain);
asio::awaitable<DeviceResult<void>> lockdown_set_value(LockdownClient& client, std::string key, PlistValue value,
                                                       std::optional<std::string> domain);
asio::awaitable<DeviceResult<void>> lockdown_start_session(LockdownClient& client, PairingFile pairing);
asio::awaitable<DeviceResult<StartedService>> lockdown_start_service(LockdownClient& client, std::string service);

// Whether a ProductVersion text names a device older than major version 5.
bool is_legacy_product_version(std::string_view version);

// The request dictionaries, in their wire key order.
PlistDictionary lockdown_get_value_request(std::string_view label, const std::optional<std::string>& key,
                                           const std::optional<std::string>& domain);
PlistDictionary lockdown_start_service_request(std::string_view service);

// The (port, ssl) of a StartService reply.
DeviceResult<StartedService> decode_start_service_reply(const PlistDictionary& reply);

}  // namespace handlet
