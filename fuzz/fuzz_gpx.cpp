// GPX files given to `route play`: never crash, and whatever imports is a
// route the playback accepts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "veltrani/agent/rails/gpx_import.hpp"
#include "veltrani/agent/rails/route_geometry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    auto route = veltrani::agent::parse_gpx(input, "id", "name", veltrani::state::SpeedPolicy::as_recorded());
    if (!route) return 0;
    if (route->points.empty() || route->points.size() > veltrani::agent::kMaxGpxPoints) std::abort();
    if (!veltrani::agent::validate_route(*route)) std::abort();
    return 0;
}
