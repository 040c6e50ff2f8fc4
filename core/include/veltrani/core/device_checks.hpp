// Questions asked of a device over usbmux and lockdown on the caller's task:
// device facts, trust and Developer Mode, and the two Wi-Fi access settings.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "handlet/lockdown/lockdown.hpp"
#include "veltrani/core/device_ops.hpp"

namespace veltrani::core {

class DeviceController;

inline constexpr std::string_view kAmfiService = "com.apple.amfi.lockdown";
inline constexpr std::string_view kWirelessDomain = "com.apple.mobile.wireless_lockdown";

// Each question takes a copy of the controller's udid when called, so its
// step does not borrow the controller.

// DeviceName, ProductType and ProductVersion over lockdown; udid is the
// controller's own. Io when lockdown cannot be opened, or when the session's
// TLS upgrade fails (that ends the connection).
asio::awaitable<CtlResult<DeviceFacts>> query_device_facts_usb(const DeviceController& controller);

// Trust check, then up to two AMFI attempts of 15 s each.
asio::awaitable<CtlResult<DeveloperModeStatus>> developer_mode_status(const DeviceController& controller);
// On, off or unknown; never fails.
asio::awaitable<std::optional<bool>> query_developer_mode(const DeviceController& controller);
// One attempt.
asio::awaitable<CtlResult<bool>> query_developer_mode_amfi(const DeviceController& controller);

struct WirelessSettings {
    std::optional<bool> wifi_debugging;
    std::optional<bool> wifi_connections;
    bool operator==(const WirelessSettings&) const = default;
};

asio::awaitable<CtlResult<handlet::LockdownClient>> open_lockdown_session(const handlet::DeviceProvider& provider);
asio::awaitable<std::optional<bool>> read_wireless_value(handlet::LockdownClient& client, std::string key);
asio::awaitable<CtlResult<WirelessSettings>> read_wireless_settings(const DeviceController& controller);
asio::awaitable<CtlResult<WirelessSettings>> enable_wireless_settings(const DeviceController& controller);

}  // namespace veltrani::core
