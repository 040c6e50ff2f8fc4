/*
 * Moves a device by dead reckoning from a heading and a speed, for a limited time.
 * advance_steering touches no files: it takes the previous state and returns the next one with the
 * position and status, while read_steering_state and write_steering_state carry that state between
 * passes. The first pass with a new seq only sets the anchor and the deadline; later passes with
 * the same seq move the anchor until the deadline has passed.
 */
#include "veltrani/agent/rails/steering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "veltrani/agent/state_access.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {

namespace {

// Used for the deadline: a sum that wrapped would land in the past and expire the input at once.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// Rounds down, so 1999 ms left reads as 1 s; a deadline already passed gives 0 instead of
// wrapping.
std::uint64_t expires_in_secs(std::uint64_t deadline_ms, std::uint64_t now_ms) {
    return deadline_ms < now_ms ? 0 : (deadline_ms - now_ms) / 1000;
}

// Fills in only the kind, the reason and its text; the position and state keep their defaults.
SteeringOutcome rejected(SteeringOutcome::Rejection why, std::string_view text) {
    SteeringOutcome out;
    out.kind = SteeringOutcome::Kind::Rejected;
    out.rejection = why;
    out.status.rejected = std::string(text);
    return out;
}

// Dead reckoning over `distance` metres on the flat earth; the anchor when
// the step does not give a valid coordinate.
Coordinate step_from(Coordinate anchor, double heading, double distance) {
    if (!std::isfinite(heading) || !std::isfinite(distance)) return anchor;
    const double r = heading * kDegreesToRadians;
    const double dlat = std::cos(r) * distance / kMetresPerDegree;
    // A degree of longitude shrinks with the cosine of the latitude: at 60 degrees the cosine is
    // 0.5, so a step east covers twice as many degrees as at the equator. The lower bound keeps
    // the division usable near the poles.
    const double c = std::max(std::fabs(std::cos(anchor.latitude * kDegreesToRadians)), kMinLatitudeCosine);
    const double dlon = std::sin(r) * distance / (c * kMetresPerDegree);
    // A step past a pole stops at the pole, while longitude wraps round.
    const double lat1 = std::clamp(anchor.latitude + dlat, -90.0, 90.0);
    const double lon1 = wrap_longitude(anchor.longitude + dlon);
    return make_coordinate(lat1, lon1).value_or(anchor);
}

}  // namespace

// fmod keeps the sign, so -90 needs the extra turn to become 270, while 725 gives 5 directly. The
// input must be finite, which advance_steering checks first.
double normalise_heading(double heading_deg) {
    double h = std::fmod(heading_deg, 360.0);
    if (h < 0.0) h += 360.0;
    return h;
}

// The result is above -180 and at most 180: 190 becomes -170, and -180 becomes 180, so the date
// line has one value. A non-finite input gives 0.
double wrap_longitude(double lon) {
    if (!std::isfinite(lon)) return 0.0;
    double w = std::fmod(lon + 180.0, 360.0);
    if (w < 0.0) w += 360.0;
    w -= 180.0;
    return w == -180.0 ? 180.0 : w;
}

std::optional<state::SteeringState> read_steering_state(const std::filesystem::path& data_dir, std::string_view udid) {
    const auto path = state::device_steering_state_path(data_dir, udid);
    if (!path) return std::nullopt;
    const auto text = read_state_file(*path);
    if (!text) return std::nullopt;
    auto parsed = state::read_steering_state_json(*text);
    if (!parsed) {
        note_state_file(*path, fmt::format("invalid steering-state.json for {}: {}; steering starts afresh",
                                           state::short_udid(udid), parsed.error().to_string()));
        return std::nullopt;
    }
    note_state_file(*path, std::nullopt);
    return std::move(parsed).value();
}

SteeringOutcome advance_steering(const state::DesiredState& target, const std::optional<state::SteeringState>& prior,
                                 std::uint64_t now_ms, bool was_spoofing) {
    if (!target.steering) return {};
    const state::Steering& input = *target.steering;
    // These checks come before the arithmetic because fmod and std::min would let a NaN through
    // into the position.
    if (!std::isfinite(input.heading_deg)) {
        return rejected(SteeringOutcome::Rejection::DirectionUnusable, state::kSteeringHeadingUnusable);
    }
    if (!std::isfinite(input.speed_mps)) {
        return rejected(SteeringOutcome::Rejection::SpeedUnusable, state::kSteeringSpeedUnusable);
    }
    if (input.speed_mps < 0.0) {
        return rejected(SteeringOutcome::Rejection::SpeedNegative, state::kSteeringSpeedNegative);
    }

    const double heading = normalise_heading(input.heading_deg);
    // Too high a speed is lowered to the limit, not rejected.
    const double speed = std::min(input.speed_mps, kMaxSteeringSpeedMps);
    // A missing or zero lifetime means the default, not instant expiry.
    const std::uint64_t ttl = (!input.ttl_secs || *input.ttl_secs == 0) ? kDefaultSteeringTtlSecs
                                                                         : std::min(*input.ttl_secs, kMaxSteeringTtlSecs);

    SteeringOutcome out;
    out.kind = SteeringOutcome::Kind::Active;
    out.status.seq = input.seq;
    out.status.heading_deg = heading;
    out.status.speed_mps = speed;
    out.status.ttl_secs = ttl;

    // The deadline was fixed when this seq was first seen, so sending the same seq again does not
    // extend it. Heading and speed still come from the current input.
    if (prior && prior->seq == input.seq) {
        const auto anchor = make_coordinate(prior->anchor_lat, prior->anchor_lon);
        if (!anchor) return {};
        out.state = *prior;
        // Set even when no time is counted below, so a gap without spoofing is not made up later
        // in one jump.
        out.state.last_advanced_ms = now_ms;
        // A pass exactly at the deadline still moves.
        if (now_ms > prior->deadline_ms) {
            // Expired: held where it stopped for as long as the input stays.
            out.position = *anchor;
            out.status.travelled_m = prior->travelled_m;
            out.status.expires_in_secs = 0;
            out.status.held = true;
            out.status.expired = true;
        } else {
            double elapsed = 0.0;
            if (was_spoofing && prior->last_advanced_ms && now_ms > *prior->last_advanced_ms) {
                elapsed = static_cast<double>(now_ms - *prior->last_advanced_ms) / 1000.0;
            }
            // For example, 1.5 s at 4 m/s is a step of 6 m.
            const double distance = elapsed * speed;
            out.position = step_from(*anchor, heading, distance);
            out.state.travelled_m = prior->travelled_m + distance;
            out.status.travelled_m = out.state.travelled_m;
            out.status.expires_in_secs = expires_in_secs(prior->deadline_ms, now_ms);
            out.status.held = speed == 0.0;
        }
        // The anchor follows the device, which is why each pass counts only the time since the
        // last one and not since since_ms.
        out.state.anchor_lat = out.position.latitude;
        out.state.anchor_lon = out.position.longitude;
    } else {
        // A new input starts where the previous one left the device.
        std::optional<Coordinate> start;
        // The previous anchor wins over the target's own coordinates, which serve only when there
        // is no usable anchor.
        if (prior) start = make_coordinate(prior->anchor_lat, prior->anchor_lon);
        if (!start && target.latitude && target.longitude) start = make_coordinate(*target.latitude, *target.longitude);
        if (!start) return {};
        out.position = *start;
        out.state = state::SteeringState{};
        out.state.version = 1;
        out.state.seq = input.seq;
        out.state.anchor_lat = start->latitude;
        out.state.anchor_lon = start->longitude;
        out.state.since_ms = now_ms;
        // With now_ms at 10000 and a lifetime of 30 s, the deadline is 40000.
        out.state.deadline_ms = saturating_add(now_ms, saturating_mul(ttl, 1000));
        out.state.last_advanced_ms = now_ms;
        out.state.travelled_m = 0.0;
        out.status.travelled_m = 0.0;
        out.status.expires_in_secs = expires_in_secs(out.state.deadline_ms, now_ms);
        out.status.held = speed == 0.0;
    }
    out.status.latitude = out.position.latitude;
    out.status.longitude = out.position.longitude;
    return out;
}

void write_steering_state(const std::filesystem::path& data_dir, std::string_view udid,
                          const state::SteeringState& steering_state) {
    // Written as null, a non-finite number would make the file unreadable.
    if (!state::has_finite_required_numbers(steering_state)) return;
    const std::string bytes = state::write_steering_state_json(steering_state);
    // The device folder has to exist before the file can be written into it.
    auto dir = state::create_device_dir(data_dir, udid);
    if (!dir) return;
    const auto path = state::device_steering_state_path(data_dir, udid);
    if (!path) return;
    if (auto written = platform::write_file_atomically(*path, bytes); !written) {
        log::debug(kSteeringLogTarget, fmt::format("could not persist steering state: {}", written.error().to_string()),
                   {{"udid", std::string(state::short_udid(udid))}});
    }
}

}  // namespace veltrani::agent
