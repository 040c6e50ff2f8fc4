// devices.json: the devices the agent knows, so that every program can find
// each device's folder and show its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/result.hpp"
#include "veltrani/json/json.hpp"

namespace veltrani::state {

struct DeviceRef {
    std::string udid;  // required on reading
    std::string name;  // empty when missing

    bool operator==(const DeviceRef&) const = default;
};

struct DeviceIndex {
    std::uint32_t version = 1;
    std::string agent_version;
    std::vector<DeviceRef> devices;
    // Where the agent that wrote the index takes each device's desired state
    // from: "local-file" (desired.json) or "companion-app" (the app's copy on
    // the phone). Left out when absent; older agents never wrote it.
    std::optional<std::string> desired_source;
    // False when the agent found nothing answering on the device service's
    // address (usbmux); left out otherwise.
    std::optional<bool> device_service = std::nullopt;

    bool operator==(const DeviceIndex&) const = default;
};

// Pretty layout; "devices" is written [] when empty.
std::string write_device_index_json(const DeviceIndex& index);
// Every member has a default; a device without "udid" fails the whole read.
veltrani::Result<DeviceIndex, json::Error> read_device_index_json(std::string_view bytes);
// The "devices" array (a value that is not an array fails).
json::Status json_read_device_refs(json::Reader& in, std::vector<DeviceRef>& out);

}  // namespace veltrani::state
