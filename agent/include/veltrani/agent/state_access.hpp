// The agent's layer over the per-device state files: the readers and
// writers of desired.json, status.json and devices.json, the removal of a
// forgotten device's files, two status-row builders and the `status`
// command. Every routine reports its own failures (standard error for the
// one-shot commands, warnings in the log for the run loop).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/agent/console.hpp"
#include "veltrani/result.hpp"
#include "veltrani/state/desired.hpp"
#include "veltrani/state/device_index.hpp"
#include "veltrani/state/status.hpp"

namespace veltrani::agent {

using Path = std::filesystem::path;

inline constexpr std::string_view kAgentVersion = "0.2.1";
// At most this many devices get a rail at once.
inline constexpr std::size_t kRailLimit = 8;
// State files larger than this are not read (they are a few kilobytes).
inline constexpr std::size_t kMaxStateFileBytes = 4u * 1024 * 1024;

// The file as bytes; none when it is missing, unreadable, not a regular file
// or larger than `max_bytes`.
std::optional<std::string> read_bounded_file(const Path& path, std::size_t max_bytes = kMaxStateFileBytes);

// What a pass found wrong with a state file it falls back from (none: the
// file was used, or is missing). A problem is logged as a warning once per
// change for that file; a file that reads again is forgotten, so the next
// problem is logged anew.
void note_state_file(const Path& path, std::optional<std::string> problem);

// A state file's text for a pass: none when it is missing (quietly) or
// cannot be read (not a regular file, larger than `max_bytes`, a failed
// read: noted as above). Never blocks on a FIFO.
std::optional<std::string> read_state_file(const Path& path, std::size_t max_bytes = kMaxStateFileBytes);

// The device's desired state; the default one when the file is missing, and
// also (noted as above) when it cannot be read or does not parse.
state::DesiredState read_desired_state(const Path& data_dir, std::string_view udid);

// Writes desired.json (two-space indentation) through the agent's atomic
// writer, creating the device folder. Prints its failure on standard error;
// true when the file was written.
bool write_desired_state(const Path& data_dir, std::string_view udid, const state::DesiredState& desired,
                         Console& console);

// The stored status; none when missing, unreadable or unparsable.
std::optional<state::DeviceStatusFile> read_device_status(const Path& data_dir, std::string_view udid);

// The JSON text of status.json (two-space indentation, no final line break);
// a record holding a non-finite number would not read back and is refused.
veltrani::Result<std::string, std::string> encode_device_status_pretty(const state::DeviceStatusFile& file);

// Writes status.json, creating the device folder; failures are logged.
void write_device_status(const Path& data_dir, std::string_view udid, const state::StatusReport& report,
                         const std::optional<std::string>& publish_error);
// The same, giving why it could not be written (none: written) and logging
// nothing.
std::optional<std::string> store_device_status(const Path& data_dir, std::string_view udid,
                                               const state::StatusReport& report,
                                               const std::optional<std::string>& publish_error);

// Where the running agent takes each device's desired state from: its
// desired.json, or only the companion app's copy on the phone (the agent runs
// with VELTRANI_APP_BUNDLE_ID, as the tray and the console host start it).
enum class DesiredSource { LocalFile, CompanionApp };
std::string_view desired_source_text(DesiredSource source);  // "local-file", "companion-app"

// Writes devices.json (the data folder is not created), naming the source
// of the desired states and, when nothing answered on the device service's
// address, that it is missing; failures are logged.
void write_device_index(const Path& data_dir, std::vector<state::DeviceRef> devices,
                        DesiredSource source = DesiredSource::LocalFile, bool device_service = true);

// The source the running agent named in devices.json; none when no agent
// has rewritten it for longer than a fresh status may be old (no agent
// runs), or when it cannot be read. An index that names no source was
// written by an agent that reads desired.json.
std::optional<DesiredSource> running_agent_desired_source(const Path& data_dir);

// Deletes the device's rp-pairing.plist, pairing-health.json, status.json and
// desired.json, ignoring every failure; its other files stay.
void forget_device_files(const Path& data_dir, std::string_view udid);

// Takes the stored status's device summary when `report` has none.
void fill_missing_device_summary(const Path& data_dir, std::string_view udid, state::StatusReport& report);

// The status row of a device left without a rail by the rail limit.
state::StatusReport make_deferred_rail_status(std::optional<state::DeviceSummary> device);

// Every device devices.json lists, in its order; none when it cannot be read.
std::vector<std::string> indexed_devices(const Path& data_dir);
// The devices of devices.json whose stored status is connected and fresh
// (the running agent drives them; a phone reached only over Wi-Fi is one of
// them though the phone service does not list it), in index order.
std::vector<std::string> connected_indexed_devices(const Path& data_dir, std::uint64_t now_secs);

// Removes what writers killed between write and rename left in the data
// folder and in each device folder (their stale temporary files), as the
// agent starts.
void remove_stale_state_temps(const Path& data_dir);

// `status [udid]`: the stored status of the selected device, or of every
// device of devices.json, on standard output. A selector that matches no
// device of devices.json, or several, is said on standard error and gives
// exit status 1; the status is 0 otherwise.
int print_device_status(const Path& data_dir, const std::optional<std::string>& selector, Console& console);

}  // namespace veltrani::agent
