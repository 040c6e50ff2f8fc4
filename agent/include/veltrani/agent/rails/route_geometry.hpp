// Pure operations on routes and coordinates shared by route playback,
// steering, the route command and the device drive: the coordinate check,
// the flat-earth length, the canonical form of a route's points and the
// check that a loaded route can be played. None of them does I/O or logs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "veltrani/core/location_session.hpp"
#include "veltrani/result.hpp"
#include "veltrani/state/route.hpp"

namespace veltrani::agent {

// A latitude and longitude in degrees, as the location session holds it.
using Coordinate = core::Coordinate;

// Distances use one flat approximation: metres per degree of latitude, and
// per degree of longitude times the cosine of the latitude.
inline constexpr double kMetresPerDegree = 111320.0;
inline constexpr double kDegreesToRadians = 0.017453292519943295;
// The most points a route may hold (the GPX import stops at the same number).
inline constexpr std::size_t kMaxRoutePoints = 20000;

// The pair when both values are finite, |latitude| <= 90 and |longitude| <=
// 180 (bounds included); none otherwise. No wrapping or clamping.
std::optional<Coordinate> make_coordinate(double latitude, double longitude);

// One segment's length in metres; 0 when either axis is not finite.
double segment_length_m(const state::RoutePoint& from, const state::RoutePoint& to);
// The sum of the segments in point order; 0 for fewer than two points.
double route_length_m(const state::Route& route);

// Canonical form before a route is stored: positions to micro-degrees and
// offsets to milliseconds (halves away from zero; non-finite values kept),
// then the offsets kept only when every point has a finite one and they
// never decrease, else removed from every point.
void normalise_route_points(state::Route& route);

// The route's content id, computed from its points, speed and repeat flag.
using state::route_fingerprint;

// Why a route cannot be played.
struct RouteRejection {
    enum class Kind {
        NoPoints,       // "it has no points"
        UnusableSpeed,  // a fixed speed that is not a positive finite number
        BadPosition,    // a point outside the coordinate range or not finite
        TooManyPoints,  // more than kMaxRoutePoints
    };
    Kind kind = Kind::NoPoints;
    double mps = 0.0;         // UnusableSpeed
    std::size_t count = 0;    // BadPosition: the point's index; TooManyPoints: the number of points

    std::string text() const;
    bool operator==(const RouteRejection&) const = default;
};

// No points (whatever the speed), then an unusable fixed speed, then the
// first point whose position fails make_coordinate. The as-recorded and
// unknown policies need nothing more, with or without offsets.
veltrani::Result<void, RouteRejection> validate_route(const state::Route& route);

// A route that came from outside this computer (the companion app): more
// than kMaxRoutePoints points is refused before anything else, then as
// validate_route.
veltrani::Result<void, RouteRejection> validate_received_route(const state::Route& route);

// A number in plain decimal notation: no exponent, no trailing zeros
// ("0", "-2.5", "0.0001"); "NaN", "inf" and "-inf" for the others.
std::string plain_decimal(double value);

}  // namespace veltrani::agent
