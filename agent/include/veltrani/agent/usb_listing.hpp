// The device listings through usbmux, each under its own 5 s limit.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "handlet/usbmuxd/usbmuxd.hpp"
#include "veltrani/agent/device_selection.hpp"
#include "veltrani/platform/clock.hpp"
#include "veltrani/result.hpp"
#include "veltrani/state/controller_error.hpp"

namespace veltrani::agent {

inline constexpr std::chrono::seconds kUsbListingLimit{5};

// The udids listed over USB or the network, each once at its first place.
UdidList usb_or_network_udids(const std::vector<handlet::UsbmuxDevice>& devices);
// The udids listed over USB, in list order.
UdidList cabled_udids(const std::vector<handlet::UsbmuxDevice>& devices);

// usbmux's list (USB and network) under the 5 s limit, measured on `clock`
// (the machine's when none); an unreachable service or a protocol failure is
// Io, the limit Timeout.
asio::awaitable<state::CtlResult<UdidList>> timed_list_usb_devices(
    std::shared_ptr<const platform::Clock> clock = nullptr);
// The same listing, USB devices only.
asio::awaitable<state::CtlResult<UdidList>> timed_list_usb_devices_b(
    std::shared_ptr<const platform::Clock> clock = nullptr);

// The lister the commands use: the two listings above, failures as empty lists.
std::unique_ptr<DeviceLister> make_usbmux_lister();

}  // namespace veltrani::agent
