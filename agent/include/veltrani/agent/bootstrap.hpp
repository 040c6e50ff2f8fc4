// `bootstrap [udid] [--fresh]`: mints the cabled device's Wi-Fi credential,
// forgets its refusals and its forgotten marker, and asks it to allow Wi-Fi
// debugging and Wi-Fi connections.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "veltrani/agent/commands.hpp"
#include "veltrani/agent/console.hpp"
#include "veltrani/agent/device_selection.hpp"
#include "veltrani/core/usb_steps.hpp"

namespace veltrani::core {
class DeviceController;
}

namespace veltrani::agent {

inline constexpr std::chrono::seconds kArmWirelessLimit{30};
// Refusals of the stored credential after which bootstrap re-mints afresh.
inline constexpr std::uint32_t kRefusalsBeforeFreshMint = 3;

// The exit status: 1 when no device is picked, its folder cannot be made
// or the minting fails; else 0, whatever the arming gives. `mint` is the
// minting job (the cable minting outside tests).
asio::awaitable<int> run_bootstrap_command(std::filesystem::path data_dir, BootstrapWords words,
                                           DeviceLister* lister, Console* console,
                                           core::MintJob mint = core::mint_wifi_credential_over_cable);

// Wi-Fi debugging and Wi-Fi connections on, read back and reported; never
// fails on its own.
asio::awaitable<void> arm_wireless_access(std::string udid8, const core::DeviceController* controller,
                                          Console* console);

}  // namespace veltrani::agent
