// The data folder and the names of the state files inside it.
//
//   devices.json                      device index
//   devices/<udid>/status.json        and the other per-device files below
//   logs/                             log folder
//
// A udid is one path component, used verbatim; the per-device operations
// refuse one that could name a place outside `devices` (they give none, and
// callers treat the file as absent).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "veltrani/platform/os_error.hpp"
#include "veltrani/result.hpp"

namespace veltrani::state {

using Path = std::filesystem::path;

// The product folder's name inside the base folder.
inline constexpr std::string_view kProductDirName = "Veltrani GPS";

// VELTRANI_GPS_DIR when set and not empty (unchanged); else "Veltrani GPS"
// inside LOCALAPPDATA, or USERPROFILE when LOCALAPPDATA is unset, when the
// chosen value is not empty; else inside the platform's local
// application-data folder (Linux); else inside the user's temporary folder.
// Reads the environment on every call; creates nothing, except the private
// temporary folder on Linux when that is the last resort.
Path resolve_data_dir();
// resolve_data_dir() / "logs".
Path resolve_log_dir();

// False for an empty udid, ".", "..", one holding \ / : < > " | ? * or a
// control character, or one ending in a dot or a space.
bool is_valid_udid_component(std::string_view udid);

Path device_index_path(const Path& data_dir);  // devices.json
Path devices_dir_path(const Path& data_dir);   // devices

std::optional<Path> device_dir_path(const Path& data_dir, std::string_view udid);
std::optional<Path> device_status_path(const Path& data_dir, std::string_view udid);          // status.json
std::optional<Path> device_control_path(const Path& data_dir, std::string_view udid);         // control.json
std::optional<Path> device_desired_path(const Path& data_dir, std::string_view udid);         // desired.json
std::optional<Path> device_route_path(const Path& data_dir, std::string_view udid);           // route.json
std::optional<Path> device_route_progress_path(const Path& data_dir, std::string_view udid);  // route-progress.json
std::optional<Path> device_steering_state_path(const Path& data_dir, std::string_view udid);  // steering-state.json
std::optional<Path> device_pairing_health_path(const Path& data_dir, std::string_view udid);  // pairing-health.json
std::optional<Path> device_rp_pairing_path(const Path& data_dir, std::string_view udid);      // rp-pairing.plist

// Creates the data folder (and missing ancestors) owner-only.
veltrani::Result<void, platform::OsError> create_data_dir(const Path& data_dir);
// Creates devices/<udid> (and missing ancestors) owner-only; gives its path.
// A refused udid fails with "invalid udid for a device folder".
veltrani::Result<Path, platform::OsError> create_device_dir(const Path& data_dir, std::string_view udid);

}  // namespace veltrani::state
