// GPX files as routes: the points of the file's tracks, else of its routes,
// else its waypoints, with time offsets from the points' own timestamps.
// Pure: no I/O, no logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "veltrani/result.hpp"
#include "veltrani/state/route.hpp"

namespace veltrani::agent {

// Larger inputs are refused before any XML is read.
inline constexpr std::size_t kMaxGpxBytes = 67108864;
// Points with a usable position, over tracks, routes and waypoints together.
inline constexpr std::size_t kMaxGpxPoints = 20000;

struct GpxError {
    enum class Kind { UnreadableXml, NotGpx, NoPointElements, NoUsablePositions, TooManyPoints, OversizedFile };
    Kind kind = Kind::UnreadableXml;
    std::string detail;      // UnreadableXml: the reader's text; NotGpx: the root's local name
    std::uint64_t count = 0;  // NoUsablePositions, TooManyPoints: points; OversizedFile: bytes

    std::string text() const;
    bool operator==(const GpxError&) const = default;
};

// The route (version 1, repeat false) with `id`, `name` and `speed`; points
// rounded as normalise_route_points does, offsets kept only when every
// point has one and they never go back. A `time` counts for the point
// element that encloses it; DTDs' entity declarations are refused and no
// entity is expanded.
veltrani::Result<state::Route, GpxError> parse_gpx(std::span<const std::uint8_t> bytes, std::string id,
                                                   std::string name, state::SpeedPolicy speed);

// An RFC 3339 date-time ("T", "t" or a blank between date and time, an
// optional fraction, "Z", "z" or an offset) as nanoseconds since 1970 UTC.
std::optional<__int128> parse_rfc3339_ns(std::string_view text);

}  // namespace veltrani::agent
