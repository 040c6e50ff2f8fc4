// The per-device controls set from this computer (control.json): pause,
// forget, the route to play with its playback position, the steering input.
// The file carries no version. Every writer reads the current record, changes
// only its own fields and writes the whole record back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltrani/result.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/state/steering.hpp"

namespace veltrani::state {

// A default-constructed record is the default control; a missing or
// unreadable file reads as it.
struct DeviceControl {
    bool paused = false;
    bool forgotten = false;
    std::optional<std::string> route_id;
    bool route_paused = false;
    std::optional<Steering> steering;
    std::optional<std::uint64_t> route_started_at;   // Unix seconds
    std::optional<double> route_start_travelled_m;   // written as null when not finite

    bool operator==(const DeviceControl&) const = default;
};

// Compact form: the agent's route and steer commands.
std::string write_device_control_json(const DeviceControl& control);
// Pretty form: the tray application and the bootstrap command.
std::string write_device_control_json_pretty(const DeviceControl& control);

// Every key has a default; an empty object or array reads as the default control.
veltrani::Result<DeviceControl, json::Error> read_device_control_json(std::string_view text);

// False when the steering input holds a non-finite number.
bool has_finite_required_numbers(const DeviceControl& control);

}  // namespace veltrani::state
