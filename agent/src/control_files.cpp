/*
 * Reads and rewrites the control.json of a phone. Reading never reports failure to its caller: it
 * falls back to a default DeviceControl. Of the two writers, write_route_control tells the user on
 * the console and returns whether it worked, while set_forgotten_marker changes one flag in what
 * is already stored and reports only to the log.
 */
#include "veltrani/agent/control_files.hpp"

#include <fmt/format.h>

#include <system_error>

#include "veltrani/agent/logging.hpp"
#include "veltrani/agent/state_access.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {

// An invalid UDID, an unreadable file and bad JSON all give the default control, so callers cannot
// tell them apart from a phone without settings. Only bad JSON is noted here, with the reason.
state::DeviceControl read_device_control(const std::filesystem::path& data_dir, std::string_view udid) {
    const auto path = state::device_control_path(data_dir, udid);
    if (!path) return {};
    const auto text = read_state_file(*path);
    if (!text) return {};
    auto parsed = state::read_device_control_json(*text);
    if (!parsed) {
        note_state_file(*path, fmt::format("invalid control.json for {}: {}; using no control", state::short_udid(udid),
                                           parsed.error().to_string()));
        return {};
    }
    note_state_file(*path, std::nullopt);
    return std::move(parsed).value();
}

bool write_route_control(const std::filesystem::path& data_dir, std::string_view udid,
                         const state::DeviceControl& control, Console& console) {
    const auto path = state::device_control_path(data_dir, udid);
    if (!path) {
        console.err("could not write control.json: invalid udid for a device folder");
        return false;
    }
    // JSON has no notation for infinity or NaN, so such a number is refused before encoding and
    // the old file stays in place.
    if (!state::has_finite_required_numbers(control)) {
        console.err("could not encode control.json: a steering number is not finite");
        return false;
    }
    // Replaces the whole file: control must carry each field that is to survive, not just the
    // changed ones.
    auto written = platform::write_file_atomically(*path, state::write_device_control_json(control));
    if (!written) {
        console.err("could not write control.json: " + written.error().to_string());
        return false;
    }
    return true;
}

void clear_forgotten_marker(const std::filesystem::path& data_dir, std::string_view udid) {
    set_forgotten_marker(data_dir, udid, false);
}

void set_forgotten_marker(const std::filesystem::path& data_dir, std::string_view udid, bool forgotten) {
    const auto path = state::device_control_path(data_dir, udid);
    if (!path) return;
    state::DeviceControl control = read_device_control(data_dir, udid);
    control.forgotten = forgotten;
    std::error_code ec;
    // The marker lives only in an existing control.json; without one nothing is created. A failed
    // check also reads as missing and ends here.
    if (!std::filesystem::exists(*path, ec)) return;
    if (!state::has_finite_required_numbers(control)) {
        log::warn(kAgentLogTarget, "could not serialize device control: a steering number is not finite");
        return;
    }
    auto written = platform::write_state_file_atomically(*path, state::write_device_control_json_pretty(control));
    if (!written) {
        log::warn(kAgentLogTarget, fmt::format("could not {} the forgotten marker for {}: {}",
                                               forgotten ? "restore" : "clear", state::short_udid(udid),
                                               written.error().to_string()));
    }
}

}  // namespace veltrani::agent
