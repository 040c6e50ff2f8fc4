// The agent's writes of a device's control.json. Both writers store the
// whole record, so fields they do not change keep their values.
#pragma once

#include <filesystem>
#include <string_view>

#include "veltrani/agent/console.hpp"
#include "veltrani/state/control.hpp"

namespace veltrani::agent {

// The device's control; the default record when the file is missing,
// unreadable or invalid. Never fails, never logs.
state::DeviceControl read_device_control(const std::filesystem::path& data_dir, std::string_view udid);

// The route and steer commands: compact JSON through the shared writer (the
// device folder must exist). Prints its failure on standard error; true when
// the file was written.
bool write_route_control(const std::filesystem::path& data_dir, std::string_view udid,
                         const state::DeviceControl& control, Console& console);

// Bootstrap: an existing control.json is rewritten (two-space indentation)
// with `forgotten` false; none is created. Failures are logged.
void clear_forgotten_marker(const std::filesystem::path& data_dir, std::string_view udid);
// The same with `forgotten` set to the given value (a bootstrap that failed
// puts back the marker it cleared).
void set_forgotten_marker(const std::filesystem::path& data_dir, std::string_view udid, bool forgotten);

// How a phone Forget let go of comes back: bootstrap clears the marker.
inline constexpr std::string_view kForgottenWayBack =
    "Set Up in the tray, or `veltrani-gps-agent bootstrap` with it on the cable, brings it back";

}  // namespace veltrani::agent
