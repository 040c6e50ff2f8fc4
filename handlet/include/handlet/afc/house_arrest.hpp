// The app-container service: one "VendDocuments" request naming an app turns
// the connection into an AFC session rooted at that app's container, where
// "Documents/..." addresses the app's Documents folder.
//
// Reaching the service is the caller's part:
// - over USB, lockdown's StartService for kHouseArrestLockdownService, a
//   connection to the returned port (with TLS when the reply asked for it),
//   then house_arrest_from_lockdown_connection;
// - inside the device tunnel, the service-discovery port listed under
//   kHouseArrestRsdService, a stream to it, then house_arrest_from_rsd_stream.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "handlet/afc/client.hpp"
#include "handlet/error.hpp"
#include "handlet/stream/device_connection.hpp"
#include "handlet/stream/device_stream.hpp"

namespace handlet {

inline constexpr std::string_view kHouseArrestLockdownService = "com.apple.mobile.house_arrest";
inline constexpr std::string_view kHouseArrestRsdService = "com.apple.mobile.house_arrest.shim.remote";

// A connection to the service before the vend request.
class HouseArrestClient {
public:
    explicit HouseArrestClient(DeviceConnection connection) : connection_(std::move(connection)) {}

    DeviceConnection& connection() { return connection_; }
    DeviceConnection take_connection() && { return std::move(connection_); }

private:
    DeviceConnection connection_;
};

// Wraps a stream to the service's port inside the tunnel in a connection with
// an empty label and no udid, and checks in on it. On failure the stream is
// released.
asio::awaitable<DeviceResult<HouseArrestClient>> house_arrest_from_rsd_stream(DeviceStreamPtr stream);

// Takes the connection the caller opened to the service's lockdown port;
// nothing is sent.
HouseArrestClient house_arrest_from_lockdown_connection(DeviceConnection connection);

// Sends {"Command": "VendDocuments", "Identifier": bundle_id} and reads one
// reply: an error reply fails (and releases the connection), any other reply
// is accepted unexamined. The connection then carries AFC, numbered from 0.
asio::awaitable<DeviceResult<AfcClient>> vend_app_documents(HouseArrestClient client, std::string bundle_id);

}  // namespace handlet
