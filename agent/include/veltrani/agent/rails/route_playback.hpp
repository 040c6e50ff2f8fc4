// Route playback: every pass of a device moves the route's clock by the wall
// time that passed while the device was spoofing, turns that time into a
// distance along the route by its speed policy and the distance into a
// position. The route lies in the device's route.json; the progress of the
// current run (the plan's route id and start time) in route-progress.json, so
// playback survives a restart. Nothing is kept in memory between passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrani/agent/rails/route_geometry.hpp"
#include "veltrani/state/desired.hpp"
#include "veltrani/state/route.hpp"

namespace veltrani::agent {

inline constexpr std::string_view kRouteLogTarget = "veltrani_gps_agent::route";
// The speed of a route that gives no usable speed or timing.
inline constexpr double kDefaultRouteSpeedMps = 1.4;

struct RoutePlayback {
    std::optional<std::uint64_t> started_at;        // the plan's route_started_at
    std::optional<std::uint64_t> last_advanced_ms;  // as read from the progress before this pass
    std::string route_id;
    double elapsed_secs = 0.0;                      // route clock after this pass
    double start_travelled_m = 0.0;                 // start distance of the run
    Coordinate position;
    double travelled_m = 0.0;
    double total_m = 0.0;
    std::uint64_t segment_index = 0;                // the point that begins the segment holding `position`
    bool finished = false;
    bool advancing = false;                         // not paused
    state::RouteStatus status;
};

// The largest route.json the agent reads, and so the largest a route may be
// stored as (the same bound as every state file).
inline constexpr std::size_t kMaxStoredRouteBytes = 4u * 1024 * 1024;

// The device's route.json as the pass sees it: the route, or when the file is
// there but cannot be played (larger than kMaxStoredRouteBytes, unreadable,
// not a route, more than kMaxRoutePoints points) the reason, as a text.
// Neither for a missing file.
struct DeviceRouteRead {
    std::optional<state::Route> route;
    std::optional<std::string> problem;
    // The file can never play as it stands (too large, does not parse, too
    // many points); one that could not be read may yet.
    bool never_plays = false;
};
DeviceRouteRead read_device_route_checked(const std::filesystem::path& data_dir, std::string_view udid);

// The route of read_device_route_checked alone; a file that does not parse
// also gives a DEBUG line.
std::optional<state::Route> read_device_route(const std::filesystem::path& data_dir, std::string_view udid);

// One pass of playback for the plan (the desired state merged with the
// device's control). `now_ms` is the wall time in Unix milliseconds;
// `was_spoofing` whether the device held a location after the rail's previous
// pass (only then does the clock move). None when the plan names no route,
// the route cannot be read or has no points, or the position would not be a
// valid coordinate; otherwise the progress is stored (a failed write is
// logged) and the position returned.
std::optional<RoutePlayback> advance_route_playback(const std::filesystem::path& data_dir, std::string_view udid,
                                                    const state::DesiredState& plan, std::uint64_t now_ms,
                                                    bool was_spoofing);

// Places the plan's current run at `travelled_m` along the route (another
// computer's last position of the same run, as the device is handed over):
// stores that progress, then plays one pass from it with the clock still.
// `start_travelled_m` is the run's start distance as the other computer had
// it. None as advance_route_playback, or when the distance is not a finite,
// non-negative number.
std::optional<RoutePlayback> continue_route_from(const std::filesystem::path& data_dir, std::string_view udid,
                                                 const state::DesiredState& plan, std::uint64_t now_ms,
                                                 double travelled_m, double start_travelled_m);

// The pure steps, for the callers that have the route in hand.

// Distance along the route after `elapsed` seconds of the route clock.
double route_time_to_distance(const state::Route& route, double total_m, double elapsed);
// Route-clock seconds at which the route reaches `distance` (> 0).
double route_distance_to_time(const state::Route& route, double distance);

struct RoutePosition {
    Coordinate position;
    double travelled_m = 0.0;
    std::uint64_t segment_index = 0;
    bool finished = false;
};
// The position after `elapsed` seconds on a route of at least one point;
// none when it is not a valid coordinate.
std::optional<RoutePosition> route_position_at(const state::Route& route, double total_m, double elapsed);

}  // namespace veltrani::agent
