#include "veltrani/state/steering.hpp"

#include <cmath>

namespace veltrani::state {

namespace {

constexpr json::Field kSteeringFields[] = {
    {"seq", json::Presence::Defaulted},
    {"heading_deg", json::Presence::Defaulted},
    {"speed_mps", json::Presence::Defaulted},
    {"ttl_secs", json::Presence::Defaulted},
};
constexpr json::RecordSpec kSteeringSpec{"Steering", kSteeringFields};

constexpr json::Field kSteeringStateFields[] = {
    {"version", json::Presence::Defaulted},
    {"seq", json::Presence::Defaulted},
    {"anchor_lat", json::Presence::Defaulted},
    {"anchor_lon", json::Presence::Defaulted},
    {"since_ms", json::Presence::Defaulted},
    {"deadline_ms", json::Presence::Defaulted},
    {"last_advanced_ms", json::Presence::Defaulted},
    {"travelled_m", json::Presence::Defaulted},
};
constexpr json::RecordSpec kSteeringStateSpec{"SteeringState", kSteeringStateFields};

constexpr json::Field kSteeringStatusFields[] = {
    {"seq", json::Presence::Defaulted},
    {"heading_deg", json::Presence::Defaulted},
    {"speed_mps", json::Presence::Defaulted},
    {"latitude", json::Presence::Defaulted},
    {"longitude", json::Presence::Defaulted},
    {"travelled_m", json::Presence::Defaulted},
    {"ttl_secs", json::Presence::Defaulted},
    {"expires_in_secs", json::Presence::Defaulted},
    {"held", json::Presence::Defaulted},
    {"expired", json::Presence::Defaulted},
    {"rejected", json::Presence::Defaulted},
};
constexpr json::RecordSpec kSteeringStatusSpec{"SteeringStatus", kSteeringStatusFields};

json::Status read_steering_state(json::Reader& in, SteeringState& s) {
    return in.read_record(kSteeringStateSpec, [&](json::Reader& v, std::size_t field) -> json::Status {
        switch (field) {
            case 0: return v.read(s.version);
            case 1: return v.read(s.seq);
            case 2: return v.read(s.anchor_lat);
            case 3: return v.read(s.anchor_lon);
            case 4: return v.read(s.since_ms);
            case 5: return v.read(s.deadline_ms);
            case 6: return v.read(s.last_advanced_ms);
            default: return v.read(s.travelled_m);
        }
    });
}

}  // namespace

void write_steering_json(json::Writer& out, const Steering& s) {
    out.begin_object();
    out.field("seq", s.seq);
    out.field("heading_deg", s.heading_deg);
    out.field("speed_mps", s.speed_mps);
    out.field_if_present("ttl_secs", s.ttl_secs);
    out.end_object();
}

json::Status read_steering_json(json::Reader& in, Steering& s) {
    return in.read_record(kSteeringSpec, [&](json::Reader& v, std::size_t field) -> json::Status {
        switch (field) {
            case 0: return v.read(s.seq);
            case 1: return v.read(s.heading_deg);
            case 2: return v.read(s.speed_mps);
            default: return v.read(s.ttl_secs);
        }
    });
}

std::string write_steering_state_json(const SteeringState& s) {
    json::Writer out(json::Layout::Compact);
    out.begin_object();
    out.field("version", s.version);
    out.field("seq", s.seq);
    out.field("anchor_lat", s.anchor_lat);
    out.field("anchor_lon", s.anchor_lon);
    out.field("since_ms", s.since_ms);
    out.field("deadline_ms", s.deadline_ms);
    out.field_if_present("last_advanced_ms", s.last_advanced_ms);
    out.field("travelled_m", s.travelled_m);
    out.end_object();
    return out.take();
}

veltrani::Result<SteeringState, json::Error> read_steering_state_json(std::string_view bytes) {
    return json::read_document_as<SteeringState>(bytes, read_steering_state);
}

void write_steering_status_json(json::Writer& out, const SteeringStatus& s) {
    out.begin_object();
    out.field("seq", s.seq);
    out.field("heading_deg", s.heading_deg);
    out.field("speed_mps", s.speed_mps);
    out.field("latitude", s.latitude);
    out.field("longitude", s.longitude);
    out.field("travelled_m", s.travelled_m);
    out.field("ttl_secs", s.ttl_secs);
    out.field("expires_in_secs", s.expires_in_secs);
    if (s.held) out.field("held", true);
    if (s.expired) out.field("expired", true);
    out.field_if_present("rejected", s.rejected);
    out.end_object();
}

json::Status read_steering_status(json::Reader& in, SteeringStatus& s) {
    return in.read_record(kSteeringStatusSpec, [&](json::Reader& v, std::size_t field) -> json::Status {
        switch (field) {
            case 0: return v.read(s.seq);
            case 1: return v.read(s.heading_deg);
            case 2: return v.read(s.speed_mps);
            case 3: return v.read(s.latitude);
            case 4: return v.read(s.longitude);
            case 5: return v.read(s.travelled_m);
            case 6: return v.read(s.ttl_secs);
            case 7: return v.read(s.expires_in_secs);
            case 8: return v.read(s.held);
            case 9: return v.read(s.expired);
            default: return v.read(s.rejected);
        }
    });
}

bool has_finite_required_numbers(const Steering& s) {
    return std::isfinite(s.heading_deg) && std::isfinite(s.speed_mps);
}

bool has_finite_required_numbers(const SteeringState& s) {
    return std::isfinite(s.anchor_lat) && std::isfinite(s.anchor_lon) && std::isfinite(s.travelled_m);
}

bool has_finite_required_numbers(const SteeringStatus& s) {
    return std::isfinite(s.heading_deg) && std::isfinite(s.speed_mps) && std::isfinite(s.latitude) &&
           std::isfinite(s.longitude) && std::isfinite(s.travelled_m);
}

}  // namespace veltrani::state
