// GPX files given to `route play`: never crash, and whatever imports is a
// route of usable positions within the point limit.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "veltrani/agent/rails/gpx_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    auto route = veltrani::agent::parse_gpx(input, "id", "name", veltrani::state::SpeedPolicy::as_recorded());
    if (!route) return 0;
    if (route->points.empty() || route->points.size() > veltrani::agent::kMaxGpxPoints) std::abort();
    for (const auto& p : route->points) {
        if (!(std::fabs(p.lat) <= 90.0) || !(std::fabs(p.lon) <= 180.0)) std::abort();
        if (p.offset_secs && !std::isfinite(*p.offset_secs)) std::abort();
    }
    return 0;
}
