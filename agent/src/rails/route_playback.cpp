/*
 * Plays a stored route forward in time and works out where the device should be now.
 * advance_route_playback reads the route and the saved progress, adds the time since the last pass
 * to elapsed_secs, turns that into metres along the route and then into a coordinate, and saves
 * the progress again. Nothing is kept in memory between calls: the progress file carries a run
 * from one pass to the next. continue_route_from relies on this, since it writes a progress record
 * for a chosen distance and then lets advance_route_playback pick it up.
 */
#include "veltrani/agent/rails/route_playback.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "veltrani/agent/state_access.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {

namespace {

// A repeating route never starts exactly at its end.
constexpr double kRepeatStartCap = 1.0 - 0x1p-52;

bool has_finite_offset(const state::RoutePoint& p) { return p.offset_secs && std::isfinite(*p.offset_secs); }

bool fixed_speed_usable(const state::SpeedPolicy& speed) {
    return speed.kind == state::SpeedKind::Fixed && std::isfinite(speed.mps) && speed.mps > 0.0;
}

// The timeline drives playback for the as-recorded and unknown policies when
// the first point carries a finite offset.
bool plays_by_timeline(const state::Route& route) {
    // Callers dereference the first offset without checking it again, so this test must keep
    // covering both an empty route and a missing offset.
    return route.speed.kind != state::SpeedKind::Fixed && !route.points.empty() && has_finite_offset(route.points[0]);
}

double constant_speed(const state::Route& route) {
    return fixed_speed_usable(route.speed) ? route.speed.mps : kDefaultRouteSpeedMps;
}

// Half away from zero into a u64, saturating; none for a negative or non-finite value.
std::optional<std::uint64_t> whole_seconds(double r) {
    if (!std::isfinite(r) || r < 0.0) return std::nullopt;
    const double rounded = std::round(r);
    // The largest u64 becomes 2^64 as a double, so the bound is 2^64 itself; casting a value at or
    // above it would be undefined.
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

// With a recorded timeline the answer is its duration less the elapsed time: offsets 10 and 70
// with 15 s elapsed leave 60 - 15 = 45. Without a timeline it is the distance left divided by the
// constant speed. A negative result becomes none in whole_seconds.
std::optional<double> remaining_secs_raw(const state::Route& route, double total_m, double travelled_m,
                                         double elapsed) {
    if (plays_by_timeline(route)) {
        if (route.speed.kind != state::SpeedKind::AsRecorded) return std::nullopt;
        const auto& last = route.points.back();
        if (!last.offset_secs) return std::nullopt;
        const double duration = *last.offset_secs - *route.points[0].offset_secs;
        // Also catches a last offset that is not finite, since only its presence was checked
        // above.
        if (!(std::isfinite(duration) && duration > 0.0)) return std::nullopt;
        return duration - elapsed;
    }
    return (total_m - travelled_m) / constant_speed(route);
}

bool speed_defaulted(const state::Route& route) {
    if (route.speed.kind == state::SpeedKind::Fixed) return !fixed_speed_usable(route.speed);
    return route.points.empty() || !has_finite_offset(route.points[0]);
}

// A missing, unreadable or invalid file gives none, which advance_route_playback treats as a new
// run.
std::optional<state::RouteProgress> read_progress(const std::filesystem::path& data_dir, std::string_view udid) {
    const auto path = state::device_route_progress_path(data_dir, udid);
    if (!path) return std::nullopt;
    const auto text = read_state_file(*path);
    if (!text) return std::nullopt;
    auto parsed = state::read_route_progress_json(*text);
    if (!parsed) {
        note_state_file(*path, fmt::format("invalid route-progress.json for {}: {}; the route starts over",
                                           state::short_udid(udid), parsed.error().to_string()));
        return std::nullopt;
    }
    note_state_file(*path, std::nullopt);
    return std::move(parsed).value();
}

void store_progress(const std::filesystem::path& data_dir, std::string_view udid,
                    const state::RouteProgress& progress) {
    const std::vector<log::Field> fields{{"udid", std::string(udid)}};
    // A non-finite number would be written as null and the file would no
    // longer read back.
    if (!state::has_finite_required_numbers(progress)) {
        log::debug(kRouteLogTarget, "could not encode route progress: a number is not finite", fields);
        return;
    }
    const auto path = state::device_route_progress_path(data_dir, udid);
    if (!path) {
        log::debug(kRouteLogTarget, "could not persist route progress: invalid udid for a device folder", fields);
        return;
    }
    // A failed write is only logged. If the old file is still there, the next pass reads its older
    // elapsed_secs together with its older last_advanced_ms, so the time step then covers both
    // gaps.
    if (auto written = platform::write_file_atomically(*path, state::write_route_progress_json(progress)); !written) {
        log::debug(kRouteLogTarget, fmt::format("could not persist route progress: {}", written.error().to_string()),
                   fields);
    }
}

}  // namespace

static_assert(kMaxStoredRouteBytes == kMaxStateFileBytes, "the pass reads route.json as any state file");

// Tells an absent route from an unplayable one: with no valid path or no file, both the route and
// the reason stay empty, while every later failure carries a reason. The third value is set for a
// file that is too large, does not parse or has too many points, but not for one that could not be
// read.
DeviceRouteRead read_device_route_checked(const std::filesystem::path& data_dir, std::string_view udid) {
    const auto path = state::device_route_path(data_dir, udid);
    if (!path) return {};
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return {};
    const auto size = std::filesystem::file_size(*path, ec);
    // A failed size query is not an error here, because the read below is given the same limit.
    if (!ec && size > kMaxStoredRouteBytes) {
        return {std::nullopt,
                fmt::format("route.json is too large to play ({} bytes; the limit is {})", size, kMaxStoredRouteBytes),
                true};
    }
    const auto text = read_state_file(*path, kMaxStoredRouteBytes);
    if (!text) return {std::nullopt, std::string("route.json could not be read")};
    note_state_file(*path, std::nullopt);
    auto parsed = state::read_route_json(*text);
    if (!parsed) {
        const std::string why = fmt::format("route.json did not parse: {}", parsed.error().to_string());
        log::debug(kRouteLogTarget, why, {{"udid", std::string(udid)}});
        return {std::nullopt, why, true};
    }
    // One cap for every route, however it got here.
    if (parsed->points.size() > kMaxRoutePoints) {
        return {std::nullopt,
                fmt::format("route.json cannot be played: {}",
                            RouteRejection{RouteRejection::Kind::TooManyPoints, 0.0, parsed->points.size()}.text()),
                true};
    }
    return {std::move(parsed).value(), std::nullopt};
}

std::optional<state::Route> read_device_route(const std::filesystem::path& data_dir, std::string_view udid) {
    return read_device_route_checked(data_dir, udid).route;
}

// Walks the timeline to the segment that contains the target time and interpolates inside it. With
// offsets 0, 10 and 30 s and segments of 100 and 400 m, 20 s gives 100 + (10 / 20) * 400 = 300 m.
// Past the last offset the result stays at total_m, whereas at constant speed it can exceed
// total_m and the caller has to limit it.
double route_time_to_distance(const state::Route& route, double total_m, double elapsed) {
    const auto& pts = route.points;
    if (!plays_by_timeline(route) || pts.size() < 2) return elapsed * constant_speed(route);
    const double t0 = *pts[0].offset_secs;
    const double target = t0 + elapsed;
    // A timeline that is missing or runs backwards at its second point cannot be followed.
    if (!has_finite_offset(pts[1]) || *pts[1].offset_secs < t0) return elapsed * kDefaultRouteSpeedMps;
    const double t1 = *pts[1].offset_secs;
    // Two points with the same offset would divide by zero, so they fall through and their whole
    // length is added at once.
    if (t1 >= target && t1 - t0 > 0.0) return (std::max(target - t0, 0.0) / (t1 - t0)) * segment_length_m(pts[0], pts[1]);
    double acc = segment_length_m(pts[0], pts[1]);
    double prev = t1;
    for (std::size_t i = 2; i < pts.size(); ++i) {
        // The timeline breaks off at this point, so playback holds at the last point it could
        // reach.
        if (!has_finite_offset(pts[i]) || *pts[i].offset_secs < prev) return acc;
        const double ti = *pts[i].offset_secs;
        const double len = segment_length_m(pts[i - 1], pts[i]);
        if (ti >= target && ti - prev > 0.0) return acc + (std::max(target - prev, 0.0) / (ti - prev)) * len;
        acc += len;
        prev = ti;
    }
    return total_m;
}

// Goes the other way along a usable timeline: with offsets 0, 10 and 30 s and segments of 100 and
// 400 m, 300 m gives (200 / 400) * 20 + 10 = 20 s. A distance beyond the end gives the time of the
// last usable point.
double route_distance_to_time(const state::Route& route, double distance) {
    if (!plays_by_timeline(route)) return distance / constant_speed(route);
    const auto& pts = route.points;
    const double t0 = *pts[0].offset_secs;
    double acc = 0.0;
    double prev = t0;
    for (std::size_t i = 1; i < pts.size(); ++i) {
        if (!has_finite_offset(pts[i]) || *pts[i].offset_secs < prev) return prev - t0;
        const double ti = *pts[i].offset_secs;
        const double len = segment_length_m(pts[i - 1], pts[i]);
        // A zero-length segment is a stop: it cannot be divided by, but its time still counts
        // through prev. A distance that ends right at a stop gives the moment of arrival.
        if (len > 0.0 && acc + len >= distance) {
            return (std::min(std::max(distance - acc, 0.0), len) / len) * (ti - prev) + prev - t0;
        }
        acc += len;
        prev = ti;
    }
    return prev - t0;
}

std::optional<RoutePosition> route_position_at(const state::Route& route, double total_m, double elapsed) {
    const auto& pts = route.points;
    if (pts.empty()) return std::nullopt;
    const std::size_t n = pts.size();
    const auto at_point = [&](std::size_t i, double travelled, bool finished) -> std::optional<RoutePosition> {
        const auto c = make_coordinate(pts[i].lat, pts[i].lon);
        if (!c) return std::nullopt;
        return RoutePosition{*c, travelled, i, finished};
    };
    // One point, or a length that is zero or NaN, leaves nothing to travel: the device stays at
    // the first point, finished unless the route repeats.
    if (n == 1 || !(total_m > 0.0)) return at_point(0, 0.0, !route.repeat);

    const double e = elapsed > 0.0 ? elapsed : 0.0;  // a NaN clock counts as the start
    double d = route_time_to_distance(route, total_m, e);
    if (d >= total_m) {
        if (!route.repeat) return at_point(n - 1, total_m, true);
        // A repeating route drops its whole laps: 2300 m on a 1000 m route is 300 m into the
        // current one.
        d = std::fmod(d, total_m);
    }
    double rest = d;
    for (std::size_t a = 0; a + 1 < n; ++a) {
        const double len = segment_length_m(pts[a], pts[a + 1]);
        // Skips repeated points, which would make the division below 0 / 0.
        if (!(len > 0.0)) continue;
        // A distance exactly on a joint belongs to the segment that ends there, with f equal to 1.
        if (rest <= len) {
            const double f = std::clamp(rest / len, 0.0, 1.0);
            const auto c = make_coordinate(pts[a].lat + (pts[a + 1].lat - pts[a].lat) * f,
                                           pts[a].lon + (pts[a + 1].lon - pts[a].lon) * f);
            if (!c) return std::nullopt;
            return RoutePosition{*c, d, a, false};
        }
        rest -= len;
    }
    // Rounding in the subtractions can leave a small rest after the last segment; that counts as
    // the last point.
    return at_point(n - 1, total_m, !route.repeat);
}

std::optional<RoutePlayback> advance_route_playback(const std::filesystem::path& data_dir, std::string_view udid,
                                                    const state::DesiredState& plan, std::uint64_t now_ms,
                                                    bool was_spoofing) {
    if (!plan.route_id) return std::nullopt;
    const auto route = read_device_route(data_dir, udid);
    const auto progress = read_progress(data_dir, udid);

    // Both the route and its start time must match, so starting the same route again does not
    // resume the old run.
    const bool same_run =
        progress && progress->route_id == *plan.route_id && progress->started_at == plan.route_started_at;
    double delta = 0.0;
    // Time counts only if the device was being shown a location. The comparison also keeps the
    // unsigned subtraction from wrapping when the clock has gone back.
    if (same_run && was_spoofing && progress->last_advanced_ms && *progress->last_advanced_ms < now_ms) {
        delta = static_cast<double>(now_ms - *progress->last_advanced_ms) / 1000.0;
    }
    if (!route) return std::nullopt;
    const auto& pts = route->points;
    if (pts.empty()) return std::nullopt;
    const double total = route_length_m(*route);

    double elapsed = 0.0;
    double start = 0.0;
    if (same_run) {
        elapsed = progress->elapsed_secs;
        start = progress->start_travelled_m;
    } else if (const auto wanted = plan.route_start_travelled_m;
               wanted && std::isfinite(*wanted) && *wanted > 0.0 && pts.size() >= 2 && total > 0.0) {
        // Reached only on a new run; applying it on each pass would throw the device back to its
        // start. A repeating route is capped just below its length, because the full length would
        // wrap to 0.
        start = std::min(*wanted, route->repeat ? total * kRepeatStartCap : total);
        if (std::isfinite(start) && start > 0.0) elapsed = route_distance_to_time(*route, start);
    }
    if (!plan.route_paused && std::isfinite(delta) && delta > 0.0) elapsed += delta;

    const auto at = route_position_at(*route, total, elapsed);
    // Returns before anything is stored, so the saved progress stays as it was.
    if (!at) return std::nullopt;

    std::optional<std::uint64_t> remaining;
    // A repeating route has no end, so its remaining time stays empty.
    if (at->finished) remaining = 0;
    else if (!route->repeat) {
        if (const auto r = remaining_secs_raw(*route, total, at->travelled_m, elapsed)) remaining = whole_seconds(*r);
    }

    RoutePlayback out;
    out.started_at = plan.route_started_at;
    // This is the time of the pass before this one, whichever run it belonged to; now_ms goes only
    // into the stored record.
    out.last_advanced_ms = progress ? progress->last_advanced_ms : std::nullopt;
    out.route_id = *plan.route_id;
    out.elapsed_secs = elapsed;
    out.start_travelled_m = start;
    out.position = at->position;
    out.travelled_m = at->travelled_m;
    out.total_m = total;
    out.segment_index = at->segment_index;
    out.finished = at->finished;
    out.advancing = !plan.route_paused;
    out.status.id = *plan.route_id;
    out.status.started_at = plan.route_started_at;
    out.status.name = route->name;
    out.status.travelled_m = at->travelled_m;
    out.status.total_m = total;
    out.status.paused = plan.route_paused;
    out.status.finished = at->finished;
    out.status.remaining_secs = remaining;
    out.status.speed_defaulted = speed_defaulted(*route);
    out.status.start_travelled_m = start;

    state::RouteProgress stored;
    stored.route_id = *plan.route_id;
    stored.started_at = plan.route_started_at;
    stored.elapsed_secs = elapsed;
    // Moves on even while paused, so the paused time is not added when playback resumes.
    stored.last_advanced_ms = now_ms;
    stored.start_travelled_m = start;
    store_progress(data_dir, udid, stored);
    return out;
}

// Converts the distance to elapsed time, since progress is kept in seconds: 300 m at a fixed 5 m/s
// is stored as 60 s. The record takes the plan's route id and start time so that
// advance_route_playback sees it as the same run and does not apply the plan's own start distance.
std::optional<RoutePlayback> continue_route_from(const std::filesystem::path& data_dir, std::string_view udid,
                                                 const state::DesiredState& plan, std::uint64_t now_ms,
                                                 double travelled_m, double start_travelled_m) {
    if (!plan.route_id || !std::isfinite(travelled_m) || travelled_m < 0.0) return std::nullopt;
    const auto route = read_device_route(data_dir, udid);
    if (!route || route->points.empty()) return std::nullopt;
    const double total = route_length_m(*route);
    double at = std::min(travelled_m, route->repeat ? total * kRepeatStartCap : total);
    if (!(at > 0.0)) at = 0.0;
    state::RouteProgress progress;
    progress.route_id = *plan.route_id;
    progress.started_at = plan.route_started_at;
    progress.elapsed_secs = at > 0.0 && route->points.size() >= 2 ? route_distance_to_time(*route, at) : 0.0;
    progress.last_advanced_ms = now_ms;
    progress.start_travelled_m = std::isfinite(start_travelled_m) && start_travelled_m > 0.0 ? start_travelled_m : 0.0;
    store_progress(data_dir, udid, progress);
    // Passing false adds no time, so the result is the position just stored.
    return advance_route_playback(data_dir, udid, plan, now_ms, false);
}

}  // namespace veltrani::agent
