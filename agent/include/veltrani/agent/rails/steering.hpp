// Steering: the location moved like a joystick by heading and speed. Each
// pass moves the position by dead reckoning from where the previous pass
// left it, for the wall time that passed while the device was spoofing, and
// keeps position, distance and deadline in steering-state.json so steering
// goes on across passes and restarts and stops by itself when its time to
// live runs out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "veltrani/agent/rails/route_geometry.hpp"
#include "veltrani/state/desired.hpp"
#include "veltrani/state/steering.hpp"

namespace veltrani::agent {

inline constexpr std::string_view kSteeringLogTarget = "veltrani_gps_agent::steering";
inline constexpr double kMaxSteeringSpeedMps = 100.0;
inline constexpr std::uint64_t kDefaultSteeringTtlSecs = 60;
inline constexpr std::uint64_t kMaxSteeringTtlSecs = 900;
// The smallest cosine of the latitude used, so a step at the pole stays finite.
inline constexpr double kMinLatitudeCosine = 1e-6;

struct SteeringOutcome {
    enum class Kind { None, Active, Rejected };
    enum class Rejection { DirectionUnusable, SpeedUnusable, SpeedNegative };

    Kind kind = Kind::None;
    state::SteeringState state;    // Active: what to store
    state::SteeringStatus status;  // Active and Rejected
    Coordinate position;           // Active: what to show
    Rejection rejection = Rejection::DirectionUnusable;  // Rejected

    bool active() const { return kind == Kind::Active; }
};

// steering-state.json of the device; none when missing, unreadable or unparsable.
std::optional<state::SteeringState> read_steering_state(const std::filesystem::path& data_dir, std::string_view udid);

// One pass of steering. `target` gives the steering input and, for a new
// input without a usable prior state, the position to start from; `now_ms`
// is the wall time in Unix milliseconds; `was_spoofing` whether the device
// held a location after the rail's previous pass (only then does it move).
SteeringOutcome advance_steering(const state::DesiredState& target, const std::optional<state::SteeringState>& prior,
                                 std::uint64_t now_ms, bool was_spoofing);

// Stores the state, creating the device folder; a failed write is logged at
// DEBUG, nothing is retried.
void write_steering_state(const std::filesystem::path& data_dir, std::string_view udid,
                          const state::SteeringState& steering_state);

// Heading into [0, 360).
double normalise_heading(double heading_deg);
// A longitude brought back into (-180, 180]; a non-finite one becomes 0.
double wrap_longitude(double lon);

}  // namespace veltrani::agent
