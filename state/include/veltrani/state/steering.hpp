// Steering: a location moved by heading and speed. The input the user gave
// (`Steering`, inside the desired state and the device control), the steering
// step's own memory (`SteeringState`, steering-state.json) and the steering
// part of a status report (`SteeringStatus`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltrani/result.hpp"
#include "veltrani/json/json.hpp"

namespace veltrani::state {

// One steering input. Times ending in "_ms" are Unix milliseconds.
struct Steering {
    std::uint64_t seq = 0;          // a different seq is a new input
    double heading_deg = 0.0;       // clockwise from north, any value
    double speed_mps = 0.0;         // 0 holds the position
    std::optional<std::uint64_t> ttl_secs;  // absent or 0: 60 s; above 900 counts as 900

    bool operator==(const Steering&) const = default;
};

// steering-state.json: the steered position carried across passes.
struct SteeringState {
    std::uint32_t version = 1;
    std::uint64_t seq = 0;
    double anchor_lat = 0.0;
    double anchor_lon = 0.0;
    std::uint64_t since_ms = 0;
    std::uint64_t deadline_ms = 0;
    std::optional<std::uint64_t> last_advanced_ms;
    double travelled_m = 0.0;

    bool operator==(const SteeringState&) const = default;
};

// The "steering" member of a status report.
struct SteeringStatus {
    std::uint64_t seq = 0;
    double heading_deg = 0.0;
    double speed_mps = 0.0;
    double latitude = 0.0;
    double longitude = 0.0;
    double travelled_m = 0.0;
    std::uint64_t ttl_secs = 0;
    std::uint64_t expires_in_secs = 0;
    bool held = false;
    bool expired = false;
    std::optional<std::string> rejected;  // why the input was refused; every number is then 0

    bool operator==(const SteeringStatus&) const = default;
};

// The reasons the steering step gives in "rejected".
inline constexpr std::string_view kSteeringHeadingUnusable = "Steering direction wasn't a usable value";
inline constexpr std::string_view kSteeringSpeedUnusable = "Steering speed wasn't a usable value";
inline constexpr std::string_view kSteeringSpeedNegative =
    "Steering speed can't be negative \u2014 turn around instead";

// A `Steering` as a nested object in the writer's layout (compact inside the
// agent's control.json, pretty inside desired.json and the tray's control.json).
void write_steering_json(json::Writer& out, const Steering& steering);
// Reads a `Steering` (object or array form); every member has a default.
json::Status read_steering_json(json::Reader& in, Steering& out);

// steering-state.json in the compact layout.
std::string write_steering_state_json(const SteeringState& state);
veltrani::Result<SteeringState, json::Error> read_steering_state_json(std::string_view bytes);

// The "steering" member of a status document, in the writer's layout.
void write_steering_status_json(json::Writer& out, const SteeringStatus& status);
json::Status read_steering_status(json::Reader& in, SteeringStatus& out);

// The float members of these records are required, so a non-finite one is
// written as null and the file no longer reads back. Producers check with
// these before storing and refuse the value where it entered.
bool has_finite_required_numbers(const Steering& steering);
bool has_finite_required_numbers(const SteeringState& state);
bool has_finite_required_numbers(const SteeringStatus& status);

}  // namespace veltrani::state
