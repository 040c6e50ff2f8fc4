// Routes: the route to play (route.json), its playback progress
// (route-progress.json), the route part of a status report, and the byte
// encoding whose digest gives a route its id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/result.hpp"
#include "veltrani/json/json.hpp"

namespace veltrani::state {

struct RoutePoint {
    double lat = 0.0;
    double lon = 0.0;
    std::optional<double> offset_secs;  // seconds after the route's start

    bool operator==(const RoutePoint&) const = default;
};

// Stored order of the kinds.
enum class SpeedKind : std::uint8_t { Fixed = 0, AsRecorded = 1, Unknown = 2 };

// How fast a route is played. Only the fixed kind carries a speed.
struct SpeedPolicy {
    SpeedKind kind = SpeedKind::Unknown;
    double mps = 0.0;  // metres per second; meaningful for Fixed only

    static SpeedPolicy fixed(double mps) { return {SpeedKind::Fixed, mps}; }
    static SpeedPolicy as_recorded() { return {SpeedKind::AsRecorded, 0.0}; }
    static SpeedPolicy unknown() { return {SpeedKind::Unknown, 0.0}; }

    friend bool operator==(const SpeedPolicy& a, const SpeedPolicy& b) {
        return a.kind == b.kind && (a.kind != SpeedKind::Fixed || a.mps == b.mps);
    }
};

// route.json.
struct Route {
    std::uint32_t version = 1;
    std::string id;
    std::string name;  // left out of the file when empty
    std::vector<RoutePoint> points;
    SpeedPolicy speed;
    bool repeat = false;

    bool operator==(const Route&) const = default;
};

// route-progress.json.
struct RouteProgress {
    std::uint32_t version = 1;
    std::string route_id;
    std::optional<std::uint64_t> started_at;        // Unix seconds
    double elapsed_secs = 0.0;
    std::optional<std::uint64_t> last_advanced_ms;  // Unix milliseconds; written as null when absent
    double start_travelled_m = 0.0;

    bool operator==(const RouteProgress&) const = default;
};

// The "route" member of a status report.
struct RouteStatus {
    std::string id;
    std::optional<std::uint64_t> started_at;
    std::string name;  // left out when empty
    double travelled_m = 0.0;
    double total_m = 0.0;
    bool paused = false;
    bool finished = false;
    std::optional<std::uint64_t> remaining_secs;
    bool speed_defaulted = false;  // written only when true
    std::optional<double> start_travelled_m;
    // Why the route named cannot be played (its file is too large, does not
    // parse or holds too many points); written only when there is a reason.
    std::optional<std::string> error;

    bool operator==(const RouteStatus&) const = default;
};

// route.json in the compact layout.
std::string write_route_json(const Route& route);
veltrani::Result<Route, json::Error> read_route_json(std::string_view bytes);

// One element of "points" / the "speed" member, in the writer's layout.
void write_route_point_json(json::Writer& out, const RoutePoint& point);
json::Status read_route_point_json(json::Reader& in, RoutePoint& out);
void write_speed_policy_json(json::Writer& out, const SpeedPolicy& speed);
// "kind" may stand anywhere; any kind text but "fixed" and "as-recorded"
// reads as unknown; "mps" is read only for the fixed kind.
json::Status read_speed_policy_json(json::Reader& in, SpeedPolicy& out);

// route-progress.json in the compact layout.
std::string write_route_progress_json(const RouteProgress& progress);
veltrani::Result<RouteProgress, json::Error> read_route_progress_json(std::string_view bytes);

// The "route" member of a status document, in the writer's layout.
void write_route_status_json(json::Writer& out, const RouteStatus& status);
json::Status read_route_status(json::Reader& in, RouteStatus& out);

// The encoding that identifies a route by content: 25 bytes per point
// (latitude and longitude in micro-degrees, an offset flag and the offset in
// milliseconds), then a speed flag and the fixed speed in mm/s, then the
// repeat byte; 25 x n + 10 bytes. Version, id and name are not part of it.
std::vector<std::uint8_t> encode_route_for_fingerprint(const Route& route);

// The route id: "r1-" and the first 16 bytes of the SHA-256 digest of the
// encoding as lower-case hex, 35 characters. The caller normalises the
// points first, so that equal routes get equal ids on every computer.
std::string route_fingerprint(const Route& route);

// The float members that must be finite for the record to read back (the
// optional ones are written as null and read back as none). Producers check
// before storing.
bool has_finite_required_numbers(const RoutePoint& point);
bool has_finite_required_numbers(const SpeedPolicy& speed);
bool has_finite_required_numbers(const Route& route);
bool has_finite_required_numbers(const RouteProgress& progress);
bool has_finite_required_numbers(const RouteStatus& status);

}  // namespace veltrani::state
