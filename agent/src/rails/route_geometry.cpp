/*
 * Measures routes, tidies their points and decides whether a route can be played. Lengths come
 * from a flat approximation summed segment by segment. Normalising changes the route in place and
 * rejects nothing, while validation leaves it untouched and returns the first problem found. That
 * problem is a value whose text is built on request.
 */
#include "veltrani/agent/rails/route_geometry.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace veltrani::agent {

namespace {

double round_to(double value, double scale) { return std::round(value * scale) / scale; }

}  // namespace

// Both limits are inclusive, so 90 and 180 pass. The finite check must stay: NaN compares false
// with everything and would slip through the range test.
std::optional<Coordinate> make_coordinate(double latitude, double longitude) {
    if (!std::isfinite(latitude) || !std::isfinite(longitude)) return std::nullopt;
    if (std::fabs(latitude) > 90.0 || std::fabs(longitude) > 180.0) return std::nullopt;
    return Coordinate{latitude, longitude};
}

// Longitude shrinks with the cosine of the mean latitude: at latitude 60, one degree east counts
// as half of kMetresPerDegree. A non-finite difference gives 0, so one bad point cannot turn the
// whole route length into NaN.
double segment_length_m(const state::RoutePoint& from, const state::RoutePoint& to) {
    const double dy = (to.lat - from.lat) * kMetresPerDegree;
    const double dx =
        (to.lon - from.lon) * kMetresPerDegree * std::cos(((from.lat + to.lat) * 0.5) * kDegreesToRadians);
    if (!std::isfinite(dx) || !std::isfinite(dy)) return 0.0;
    return std::sqrt(dx * dx + dy * dy);
}

double route_length_m(const state::Route& route) {
    double total = 0.0;
    for (std::size_t i = 1; i < route.points.size(); ++i) total += segment_length_m(route.points[i - 1], route.points[i]);
    return total;
}

void normalise_route_points(state::Route& route) {
    for (auto& p : route.points) {
        // Six decimals are kept, so 51.12345678 becomes 51.123457; offsets below keep whole
        // milliseconds.
        if (std::isfinite(p.lat)) p.lat = round_to(p.lat, 1e6);
        if (std::isfinite(p.lon)) p.lon = round_to(p.lon, 1e6);
        if (p.offset_secs && std::isfinite(*p.offset_secs)) p.offset_secs = round_to(*p.offset_secs, 1000.0);
    }
    // Offsets are all or nothing: a timeline with a gap, a non-finite value
    // or a step backwards cannot be played as recorded.
    bool usable = true;
    for (std::size_t i = 0; i < route.points.size() && usable; ++i) {
        const auto& offset = route.points[i].offset_secs;
        // The loop ends at the first unusable offset, so the previous one dereferenced below is
        // known to exist. Equal neighbours are accepted, including two that became equal through
        // rounding.
        if (!offset || !std::isfinite(*offset)) usable = false;
        else if (i > 0 && *offset < *route.points[i - 1].offset_secs) usable = false;
    }
    if (!usable) {
        for (auto& p : route.points) p.offset_secs.reset();
    }
}

std::string plain_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The shortest digits that read back to the same value, in fixed notation;
    // the largest doubles need a little over 300 characters.
    std::array<char, 400> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    // to_chars writes no terminator; r.ptr marks the end of the digits.
    return std::string(buf.data(), r.ptr);
}

std::string RouteRejection::text() const {
    switch (kind) {
        case Kind::NoPoints: return "it has no points";
        case Kind::UnusableSpeed:
            return fmt::format("speed {} m/s is not usable \u2014 needs a positive, finite value", plain_decimal(mps));
        case Kind::BadPosition:
            // Here count holds a zero-based index, so index 0 reads as point 1; for TooManyPoints
            // it holds the total.
            return fmt::format(
                "point {} has no usable position \u2014 latitude must be within \u00b190 and longitude within \u00b1180",
                count + 1);
        case Kind::TooManyPoints:
            return fmt::format("too many points ({}); the limit is {}", count, kMaxRoutePoints);
    }
    return {};
}

veltrani::Result<void, RouteRejection> validate_route(const state::Route& route) {
    if (route.points.empty()) return err(RouteRejection{RouteRejection::Kind::NoPoints});
    if (route.speed.kind == state::SpeedKind::Fixed) {
        const double mps = route.speed.mps;
        // Written as a negated condition so that NaN is refused along with zero, negatives and
        // infinity.
        if (!(std::isfinite(mps) && mps > 0.0)) return err(RouteRejection{RouteRejection::Kind::UnusableSpeed, mps});
    }
    // A position the phone cannot show must not reach it, nor a stored route.
    for (std::size_t i = 0; i < route.points.size(); ++i) {
        if (!make_coordinate(route.points[i].lat, route.points[i].lon)) {
            return err(RouteRejection{RouteRejection::Kind::BadPosition, 0.0, i});
        }
    }
    return {};
}

veltrani::Result<void, RouteRejection> validate_received_route(const state::Route& route) {
    // The size is checked before any point is walked; exactly kMaxRoutePoints is still accepted.
    if (route.points.size() > kMaxRoutePoints) {
        return err(RouteRejection{RouteRejection::Kind::TooManyPoints, 0.0, route.points.size()});
    }
    return validate_route(route);
}

}  // namespace veltrani::agent
