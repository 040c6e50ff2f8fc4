// The per-device record of how the device's Wi-Fi credential fares, and the
// list of devices that hold one. None of these fail: reads fall back to the
// default record, writes and clears report trouble as warnings.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/state/pairing_health.hpp"

namespace veltrani::agent {

struct WifiCredentialDevice {
    std::string udid;
    std::filesystem::path rp_pairing_path;
    bool operator==(const WifiCredentialDevice&) const = default;
};

// A missing, unreadable or invalid pairing-health.json is the default record.
state::PairingHealth read_pairing_health(const std::filesystem::path& data_dir, std::string_view udid);
void write_pairing_health(const std::filesystem::path& data_dir, std::string_view udid,
                          const state::PairingHealth& health);
// A missing file is fine.
void clear_pairing_health(const std::filesystem::path& data_dir, std::string_view udid);

// Every device folder (not a link) that holds an rp-pairing.plist, by udid.
std::vector<WifiCredentialDevice> list_wifi_credential_devices(const std::filesystem::path& data_dir);

}  // namespace veltrani::agent
