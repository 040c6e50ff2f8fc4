// The desired state of one device (desired.json): whether the system drives
// its location, the target, where the target came from, which computer is to
// drive the device and how the location moves. The companion app's copy has
// the same form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltrani/result.hpp"
#include "veltrani/state/enums.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/state/steering.hpp"

namespace veltrani::state {

// A default-constructed record is the default desired state: disabled, no
// coordinates, provenance unknown, nothing else.
struct DesiredState {
    std::uint32_t version = 1;
    bool enabled = false;
    std::optional<double> latitude;   // written as null when none or not finite
    std::optional<double> longitude;
    Provenance provenance = Provenance::Unknown;
    std::optional<std::string> owner_id;  // controller id of the computer to drive the device
    std::optional<Motion> motion;
    std::optional<Steering> steering;
    std::optional<std::string> route_id;
    bool route_paused = false;
    std::optional<std::uint64_t> route_started_at;      // Unix seconds
    std::optional<double> route_start_travelled_m;      // written as null when not finite

    bool operator==(const DesiredState&) const = default;
};

// The whole desired.json document, pretty, without a final line break.
std::string write_desired_state_json(const DesiredState& desired);

// The companion app's copy, as bytes; keys and texts must be UTF-8.
veltrani::Result<DesiredState, json::Error> read_desired_state_json(std::string_view bytes);
// The same reader for text already read as UTF-8 (the agent's own file).
veltrani::Result<DesiredState, json::Error> read_desired_state_json_cli(std::string_view text);

// False when the nested steering input holds a non-finite number, which
// would make the file unreadable.
bool has_finite_required_numbers(const DesiredState& desired);

}  // namespace veltrani::state
