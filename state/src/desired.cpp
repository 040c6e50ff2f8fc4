#include "veltrani/state/desired.hpp"

namespace veltrani::state {

namespace {

// In the array form the first four elements are needed; the rest may be
// missing and take their defaults.
constexpr json::Field kDesiredFields[] = {
    {"version", json::Presence::Defaulted},
    {"enabled", json::Presence::Required},
    {"latitude", json::Presence::Optional},
    {"longitude", json::Presence::Optional},
    {"provenance", json::Presence::Defaulted},
    {"owner_id", json::Presence::Defaulted},
    {"motion", json::Presence::Defaulted},
    {"steering", json::Presence::Defaulted},
    {"route_id", json::Presence::Defaulted},
    {"route_paused", json::Presence::Defaulted},
    {"route_started_at", json::Presence::Defaulted},
    {"route_start_travelled_m", json::Presence::Defaulted},
};
constexpr json::RecordSpec kDesiredSpec{"DesiredState", kDesiredFields};

json::Status read_desired(json::Reader& in, DesiredState& d) {
    return in.read_record(kDesiredSpec, [&](json::Reader& v, std::size_t field) -> json::Status {
        switch (field) {
            case 0: return v.read(d.version);
            case 1: return v.read(d.enabled);
            case 2: return v.read(d.latitude);
            case 3: return v.read(d.longitude);
            case 4: return v.read(d.provenance);
            case 5: return v.read(d.owner_id);
            case 6: return v.read(d.motion);
            case 7: return v.read_nullable(d.steering, read_steering_json);
            case 8: return v.read(d.route_id);
            case 9: return v.read(d.route_paused);
            case 10: return v.read(d.route_started_at);
            default: return v.read(d.route_start_travelled_m);
        }
    });
}

}  // namespace

std::string write_desired_state_json(const DesiredState& d) {
    json::Writer out(json::Layout::Pretty);
    out.begin_object();
    out.field("version", d.version);
    out.field("enabled", d.enabled);
    out.field("latitude", d.latitude);    // null when none or not finite
    out.field("longitude", d.longitude);
    out.field("provenance", d.provenance);
    out.field_if_present("owner_id", d.owner_id);
    out.field_if_present("motion", d.motion);
    if (d.steering) out.field_with("steering", [&](json::Writer& w) { write_steering_json(w, *d.steering); });
    out.field_if_present("route_id", d.route_id);
    out.field("route_paused", d.route_paused);
    out.field_if_present("route_started_at", d.route_started_at);
    out.field_if_present("route_start_travelled_m", d.route_start_travelled_m);
    out.end_object();
    return out.take();
}

veltrani::Result<DesiredState, json::Error> read_desired_state_json(std::string_view bytes) {
    // The reader checks every key and text for UTF-8 on its own.
    return json::read_document_as<DesiredState>(bytes, read_desired);
}

veltrani::Result<DesiredState, json::Error> read_desired_state_json_cli(std::string_view text) {
    return json::read_document_as<DesiredState>(text, read_desired);
}

bool has_finite_required_numbers(const DesiredState& d) {
    return !d.steering || has_finite_required_numbers(*d.steering);
}

}  // namespace veltrani::state
