// Calls on the channels of an instruments connection, and the location
// simulation client built on them.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "handlet/dvt/message.hpp"
#include "handlet/dvt/remote_server.hpp"
#include "handlet/error.hpp"
#include "handlet/plist/value.hpp"

namespace handlet {

inline constexpr std::string_view kDvtLogTarget = "handlet::services::dvt";
inline constexpr std::string_view kLocationSimulationIdentifier =
    "com.apple.instruments.server.services.LocationSimulation";

struct DvtChannel {
    std::shared_ptr<RemoteServerState> server;
    std::int32_t code = 0;  // 0 is the control channel
};

// The control channel of a connection.
DvtChannel control_channel(const RemoteServer& server);

// Writes one method call (conversation index 0, msg_type 2) on the channel
// and gives its message identifier; does not wait for an answer, which the
// reader then queues on the channel.
asio::awaitable<DeviceResult<std::uint32_t>> call_dvt_method(DvtChannel channel, std::optional<PlistValue> data,
                                                            std::optional<std::vector<AuxValue>> aux,
                                                            bool expects_reply);

// The oldest message queued on the channel, waiting for one. Fails with
// "unknown channel: <|code|>" for a channel without queue, and with a broken
// pipe "remote server connection closed" once the queue is empty and the
// reader has ended.
asio::awaitable<DeviceResult<DvtMessage>> read_dvt_channel_message(DvtChannel channel);

// Opens a channel from this side (codes 1, 2, 3, ... per connection). The
// device's reply must carry no data. The step holds the connection's shared
// state, not the RemoteServer.
asio::awaitable<DeviceResult<DvtChannel>> make_channel(const RemoteServer& server, std::string identifier);
asio::awaitable<DeviceResult<DvtChannel>> make_channel(std::shared_ptr<RemoteServerState> server,
                                                       std::string identifier);

struct LocationSimulationClient {
    DvtChannel channel;
};

// Waits for the device's first control message (its capabilities), then
// opens the location simulation channel. The step holds the connection's
// shared state, not the RemoteServer.
asio::awaitable<DeviceResult<LocationSimulationClient>> open_location_simulation(const RemoteServer& server);

// Sets the simulated location and waits for the reply to this very call. The
// reply's contents are not examined. Messages still queued on the channel
// (left by an earlier call that was abandoned) are discarded first.
asio::awaitable<DeviceResult<void>> simulate_location(LocationSimulationClient client, double latitude,
                                                      double longitude);
// Clears the simulated location, likewise.
asio::awaitable<DeviceResult<void>> stop_location_simulation(LocationSimulationClient client);

}  // namespace handlet
