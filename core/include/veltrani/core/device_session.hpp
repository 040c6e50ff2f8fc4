// The location worker's task: connect to the phone once (USB: usbmux, the
// CoreDevice tunnel, service discovery, instruments and its location
// simulation channel), then serve the worker's commands until the channel
// closes. A failure while connecting answers nothing (unless the settings
// ask for it): the queued commands are dropped and their waiters see "no
// device connected".
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "handlet/tcpip/tunnel_adapter.hpp"
#include "veltrani/core/app_files.hpp"
#include "veltrani/core/session_worker.hpp"

namespace veltrani::core {

// The open tunnel to a phone: its TCP stack and the RSD port inside it.
struct DeviceTunnel {
    handlet::TunnelAdapter adapter;
    std::uint16_t rsd_port = 0;
};

struct DeviceSessionSettings {
    // Bounds the whole connect sequence and each device exchange of a
    // command, below the controller's own limits, so a silent device cannot
    // hold a worker for ever.
    std::chrono::milliseconds connect_limit{20000};
    std::chrono::milliseconds exchange_limit{20000};
    std::chrono::milliseconds wifi_tunnel_limit{12000};
    // The device's facts are answered from what the session read before only
    // while the device answered something within this window (the location
    // hold's re-apply interval); after it they are read again, so a phone
    // that went away is noticed.
    std::chrono::milliseconds evidence_window{5000};
    AppFileLimits app_files;
    // The Wi-Fi path; without it a session with an endpoint cannot connect.
    std::function<asio::awaitable<CtlResult<DeviceTunnel>>(WifiEndpoint)> open_wifi_tunnel;
};

asio::awaitable<void> run_device_session(std::string udid, std::optional<WifiEndpoint> endpoint,
                                         async::Receiver<LocationWorkerCommand> commands,
                                         DeviceSessionSettings settings = {});

// The same as a worker task.
LocationSessionTask device_session_task(DeviceSessionSettings settings = {});

// Limits of the mount's device exchanges, so that a silent daemon, phone or
// service ends the mount instead of keeping it (and the device's turn to
// mount) for ever.
struct MountLimits {
    std::chrono::milliseconds listing{5000};    // the usbmux lookup, as the listings
    std::chrono::milliseconds lockdown{15000};  // each lockdown exchange, as the device facts
    std::chrono::milliseconds step{180000};     // every other step: the mount operation's own
};

// The Developer Disk Image mount over USB: locate the image, read the
// UniqueChipID, open the tunnel and service discovery, mount. A step that
// outlives its limit gives Timeout.
asio::awaitable<CtlResult<void>> mount_developer_image_task(std::string udid,
                                                            std::optional<std::filesystem::path> ddi_dir,
                                                            MountLimits limits = {});

}  // namespace veltrani::core
