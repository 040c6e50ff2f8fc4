/*
 * Reads and writes routes, their progress and their status as JSON, and derives a fingerprint that
 * identifies a route by its content. The records with a fixed shape go through field tables, while
 * the speed policy is read by hand because it comes in two forms and its keys in either order. The
 * readers do not call the has_finite_required_numbers checks, so a caller that needs finite
 * numbers has to ask for them. The fingerprint hashes a fixed-width integer encoding, not the
 * JSON, so layout and field order in a file do not affect it.
 */
#include "veltrani/state/route.hpp"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "record_fields.hpp"

namespace veltrani::state {

namespace {

// `speed` is a plain nested record, neither optional nor a list, so it is written every time
// although nested fields default to Emit::IfPresent.
constexpr FieldRule<Route> kRoute[] = {
    field<&Route::version>("version"),
    field<&Route::id>("id", json::Presence::Required),
    field<&Route::name, Emit::IfNotEmpty>("name"),
    nested<&Route::points, read_route_point_json, write_route_point_json>("points", json::Presence::Required),
    nested<&Route::speed, read_speed_policy_json, write_speed_policy_json>("speed"),
    field<&Route::repeat>("repeat"),
};
constexpr auto kRouteFields = field_specs(kRoute);
constexpr json::RecordSpec kRouteSpec{"Route", kRouteFields};

constexpr FieldRule<RoutePoint> kRoutePoint[] = {
    field<&RoutePoint::lat>("lat", json::Presence::Required),
    field<&RoutePoint::lon>("lon", json::Presence::Required),
    field<&RoutePoint::offset_secs, Emit::IfPresent>("offset_secs"),
};
constexpr auto kRoutePointFields = field_specs(kRoutePoint);
constexpr json::RecordSpec kRoutePointSpec{"RoutePoint", kRoutePointFields};

constexpr FieldRule<RouteProgress> kRouteProgress[] = {
    field<&RouteProgress::version>("version"),
    field<&RouteProgress::route_id>("route_id"),
    field<&RouteProgress::started_at, Emit::IfPresent>("started_at"),
    field<&RouteProgress::elapsed_secs>("elapsed_secs"),
    field<&RouteProgress::last_advanced_ms>("last_advanced_ms"),  // null when absent
    field<&RouteProgress::start_travelled_m>("start_travelled_m"),
};
constexpr auto kRouteProgressFields = field_specs(kRouteProgress);
constexpr json::RecordSpec kRouteProgressSpec{"RouteProgress", kRouteProgressFields};

constexpr FieldRule<RouteStatus> kRouteStatus[] = {
    field<&RouteStatus::id>("id"),
    field<&RouteStatus::started_at, Emit::IfPresent>("started_at"),
    field<&RouteStatus::name, Emit::IfNotEmpty>("name"),
    field<&RouteStatus::travelled_m>("travelled_m"),
    field<&RouteStatus::total_m>("total_m"),
    field<&RouteStatus::paused>("paused"),
    field<&RouteStatus::finished>("finished"),
    field<&RouteStatus::remaining_secs, Emit::IfPresent>("remaining_secs"),
    field<&RouteStatus::speed_defaulted, Emit::IfTrue>("speed_defaulted"),
    field<&RouteStatus::start_travelled_m, Emit::IfPresent>("start_travelled_m"),
    field<&RouteStatus::error, Emit::IfPresent>("error"),
};
constexpr auto kRouteStatusFields = field_specs(kRouteStatus);
constexpr json::RecordSpec kRouteStatusSpec{"RouteStatus", kRouteStatusFields};

SpeedKind speed_kind_from_text(std::string_view text) {
    if (text == "fixed") return SpeedKind::Fixed;
    if (text == "as-recorded") return SpeedKind::AsRecorded;
    // Unrecognised text is not an error: it reads as Unknown, which speed_kind_text writes as
    // "unknown".
    return SpeedKind::Unknown;
}

std::string_view speed_kind_text(SpeedKind kind) {
    switch (kind) {
        case SpeedKind::Fixed: return "fixed";
        case SpeedKind::AsRecorded: return "as-recorded";
        default: return "unknown";
    }
}

json::Status read_route(json::Reader& in, Route& r) { return read_fields(in, kRouteSpec, kRoute, r); }

json::Status read_route_progress(json::Reader& in, RouteProgress& p) {
    return read_fields(in, kRouteProgressSpec, kRouteProgress, p);
}

// x times scale as a signed 64-bit integer: non-finite products give 0,
// halves round away from zero, out-of-range values saturate.
std::int64_t scaled_integer(double x, double scale) {
    const double product = x * scale;
    if (!std::isfinite(product)) return 0;
    const double rounded = std::round(product);
    // 2^63 is exact as a double but one above the largest int64, so the upper test includes it;
    // -2^63 is a valid int64, so the lower test does not. Casting a double outside the range would
    // be undefined.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (rounded >= kTwo63) return std::numeric_limits<std::int64_t>::max();
    if (rounded < -kTwo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

void put_i64_be(std::vector<std::uint8_t>& out, std::int64_t value) {
    // The unsigned form makes the shifts plain bit moves for negative values too: 1 gives seven 00
    // bytes and then 01, -1 gives eight FF bytes.
    const auto bits = static_cast<std::uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

}  // namespace

void write_route_point_json(json::Writer& out, const RoutePoint& p) {
    out.begin_object();
    write_fields(out, kRoutePoint, p);
    out.end_object();
}

json::Status read_route_point_json(json::Reader& in, RoutePoint& p) {
    return read_fields(in, kRoutePointSpec, kRoutePoint, p);
}

void write_speed_policy_json(json::Writer& out, const SpeedPolicy& speed) {
    out.begin_object();
    out.field("kind", speed_kind_text(speed.kind));
    if (speed.kind == SpeedKind::Fixed) out.field("mps", speed.mps);
    out.end_object();
}

// Accepts an array such as ["fixed", 1.5] or an object such as {"kind": "fixed", "mps": 1.5}.
// `out` is assigned only at the end, so a failed read leaves it as it was.
json::Status read_speed_policy_json(json::Reader& in, SpeedPolicy& out) {
    // The kind decides whether "mps" means anything, and it may come after
    // "mps", so the speed is kept as text until the kind is known.
    std::optional<SpeedKind> kind;
    std::optional<json::RawValue> mps;
    json::Status st;
    if (in.peek() == json::Peek::Array) {
        std::size_t index = 0;
        st = in.read_array([&](json::Reader& e) -> json::Status {
            const std::size_t at = index++;
            if (at == 0) {
                std::string text;
                auto s = e.read(text);
                if (s) kind = speed_kind_from_text(text);
                return s;
            }
            // In the array form the kind comes first, so it is already known here, and only Fixed
            // may have a second element.
            if (at == 1 && kind == SpeedKind::Fixed) {
                json::RawValue raw;
                auto s = e.read_raw(raw);
                if (s) mps = std::move(raw);
                return s;
            }
            // ["as-recorded", 2] fails with length 2 where 1 element is expected, and ["fixed",
            // 1.5, 2] with length 3 where 2 are.
            const std::size_t expected = kind == SpeedKind::Fixed ? 2 : 1;
            return e.fail(json::ErrorKind::InvalidLength,
                          "invalid length " + std::to_string(at + 1) + ", expected SpeedPolicy with " +
                              std::to_string(expected) + (expected == 1 ? " element" : " elements"));
        });
        if (!st) return st;
        // An empty array never runs the callback, so no kind was set.
        if (!kind) {
            return in.fail(json::ErrorKind::InvalidLength, "invalid length 0, expected SpeedPolicy with 1 element");
        }
    } else {
        // A repeated `mps` is an error only for Fixed, and the kind may still be to come, so the
        // repeat is noted now and judged after the object ends.
        bool mps_twice = false;
        st = in.read_object([&](std::string_view key, json::Reader& v) -> json::Status {
            if (key == "kind") {
                if (kind) return v.fail(json::ErrorKind::DuplicateField, "duplicate field `kind`", "kind");
                std::string text;
                auto s = v.read(text);
                if (s) kind = speed_kind_from_text(text);
                return s;
            }
            if (key == "mps") {
                if (mps) mps_twice = true;
                // A repeated value still has to be consumed from the input, but the first one is
                // kept.
                json::RawValue raw;
                auto s = v.read_raw(raw);
                if (s && !mps) mps = std::move(raw);
                return s;
            }
            return v.skip();
        });
        if (!st) return st;
        if (!kind) return in.fail(json::ErrorKind::MissingField, "missing field `kind`", "kind");
        if (mps_twice && *kind == SpeedKind::Fixed) {
            return in.fail(json::ErrorKind::DuplicateField, "duplicate field `mps`", "mps");
        }
    }
    SpeedPolicy result{*kind, 0.0};
    // For other kinds the kept text is never parsed as a number, so its type does not matter. A
    // Fixed policy without `mps` stays at 0.0, which the fingerprint counts as unusable.
    if (result.kind == SpeedKind::Fixed && mps) {
        auto s = json::read_raw_value(*mps, [&](json::Reader& r) -> json::Status { return r.read(result.mps); });
        if (!s) return s;
    }
    out = result;
    return {};
}

std::string write_route_json(const Route& r) {
    json::Writer out(json::Layout::Compact);
    out.begin_object();
    write_fields(out, kRoute, r);
    out.end_object();
    return out.take();
}

veltrani::Result<Route, json::Error> read_route_json(std::string_view bytes) {
    return json::read_document_as<Route>(bytes, read_route);
}

std::string write_route_progress_json(const RouteProgress& p) {
    json::Writer out(json::Layout::Compact);
    out.begin_object();
    write_fields(out, kRouteProgress, p);
    out.end_object();
    return out.take();
}

veltrani::Result<RouteProgress, json::Error> read_route_progress_json(std::string_view bytes) {
    return json::read_document_as<RouteProgress>(bytes, read_route_progress);
}

void write_route_status_json(json::Writer& out, const RouteStatus& s) {
    out.begin_object();
    write_fields(out, kRouteStatus, s);
    out.end_object();
}

json::Status read_route_status(json::Reader& in, RouteStatus& s) {
    return read_fields(in, kRouteStatusSpec, kRouteStatus, s);
}

// Leaves out `version`, `id` and `name`, so renaming a route keeps its fingerprint. Changing the
// order, widths, scales or flags here changes the fingerprints of existing routes, and stored ones
// would no longer match.
std::vector<std::uint8_t> encode_route_for_fingerprint(const Route& route) {
    std::vector<std::uint8_t> out;
    // Each point takes 8 + 8 + 1 + 8 = 25 bytes and the tail 1 + 8 + 1 = 10, so two points make
    // 60.
    out.reserve(route.points.size() * 25 + 10);
    for (const auto& p : route.points) {
        put_i64_be(out, scaled_integer(p.lat, 1'000'000.0));
        put_i64_be(out, scaled_integer(p.lon, 1'000'000.0));
        // The flag keeps a missing offset apart from an offset of 0, since both carry eight zero
        // bytes. A non-finite offset counts as missing.
        if (p.offset_secs && std::isfinite(*p.offset_secs)) {
            out.push_back(1);
            put_i64_be(out, scaled_integer(*p.offset_secs, 1000.0));
        } else {
            out.push_back(0);
            put_i64_be(out, 0);
        }
    }
    // Opposite sense to the offset flag: 0 marks a usable fixed speed.
    const bool usable_speed =
        route.speed.kind == SpeedKind::Fixed && std::isfinite(route.speed.mps) && route.speed.mps > 0.0;
    if (usable_speed) {
        out.push_back(0);
        put_i64_be(out, scaled_integer(route.speed.mps, 1000.0));
    } else {
        // AsRecorded, Unknown and a Fixed speed of zero or below all encode alike.
        out.push_back(1);
        put_i64_be(out, 0);
    }
    out.push_back(route.repeat ? 1 : 0);
    return out;
}

std::string route_fingerprint(const Route& route) {
    const auto encoded = encode_route_for_fingerprint(route);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    // Only an allocation failure inside OpenSSL can make this fail.
    if (EVP_Digest(encoded.data(), encoded.size(), digest.data(), &digest_len, EVP_sha256(), nullptr) != 1 ||
        digest_len < 16) {
        std::abort();
    }
    static constexpr char kHex[] = "0123456789abcdef";
    // The result is "r1-" and two hex digits for each of the first 16 digest bytes, 3 + 32 = 35
    // characters; the other half of the SHA-256 digest is dropped.
    std::string id = "r1-";
    id.reserve(35);
    for (std::size_t i = 0; i < 16; ++i) {
        id.push_back(kHex[digest[i] >> 4]);
        id.push_back(kHex[digest[i] & 0x0f]);
    }
    return id;
}

// A non-finite `offset_secs` does not fail this check; the fingerprint encodes such an offset as
// missing.
bool has_finite_required_numbers(const RoutePoint& p) { return std::isfinite(p.lat) && std::isfinite(p.lon); }

bool has_finite_required_numbers(const SpeedPolicy& speed) {
    // `mps` carries meaning only for Fixed, so under another kind its value cannot fail the check.
    return speed.kind != SpeedKind::Fixed || std::isfinite(speed.mps);
}

bool has_finite_required_numbers(const Route& route) {
    // A route without points passes this loop and is judged by its speed alone.
    for (const auto& p : route.points) {
        if (!has_finite_required_numbers(p)) return false;
    }
    return has_finite_required_numbers(route.speed);
}

bool has_finite_required_numbers(const RouteProgress& p) {
    return std::isfinite(p.elapsed_secs) && std::isfinite(p.start_travelled_m);
}

bool has_finite_required_numbers(const RouteStatus& s) {
    // The optional `remaining_secs` and `start_travelled_m` are not looked at.
    return std::isfinite(s.travelled_m) && std::isfinite(s.total_m);
}

}  // namespace veltrani::state
