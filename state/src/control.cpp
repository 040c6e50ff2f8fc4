#include "veltrani/state/control.hpp"

namespace veltrani::state {

namespace {

constexpr json::Field kControlFields[] = {
    {"paused", json::Presence::Defaulted},
    {"forgotten", json::Presence::Defaulted},
    {"route_id", json::Presence::Defaulted},
    {"route_paused", json::Presence::Defaulted},
    {"steering", json::Presence::Defaulted},
    {"route_started_at", json::Presence::Defaulted},
    {"route_start_travelled_m", json::Presence::Defaulted},
};
constexpr json::RecordSpec kControlSpec{"DeviceControl", kControlFields};

json::Status read_control(json::Reader& in, DeviceControl& c) {
    return in.read_record(kControlSpec, [&](json::Reader& v, std::size_t field) -> json::Status {
        switch (field) {
            case 0: return v.read(c.paused);
            case 1: return v.read(c.forgotten);
            case 2: return v.read(c.route_id);
            case 3: return v.read(c.route_paused);
            case 4: return v.read_nullable(c.steering, read_steering_json);
            case 5: return v.read(c.route_started_at);
            default: return v.read(c.route_start_travelled_m);
        }
    });
}

std::string write_control(const DeviceControl& c, json::Layout layout) {
    json::Writer out(layout);
    out.begin_object();
    out.field("paused", c.paused);
    out.field("forgotten", c.forgotten);
    out.field_if_present("route_id", c.route_id);
    out.field("route_paused", c.route_paused);
    if (c.steering) out.field_with("steering", [&](json::Writer& w) { write_steering_json(w, *c.steering); });
    out.field_if_present("route_started_at", c.route_started_at);
    out.field_if_present("route_start_travelled_m", c.route_start_travelled_m);
    out.end_object();
    return out.take();
}

}  // namespace

std::string write_device_control_json(const DeviceControl& control) {
    return write_control(control, json::Layout::Compact);
}

std::string write_device_control_json_pretty(const DeviceControl& control) {
    return write_control(control, json::Layout::Pretty);
}

veltrani::Result<DeviceControl, json::Error> read_device_control_json(std::string_view text) {
    return json::read_document_as<DeviceControl>(text, read_control);
}

bool has_finite_required_numbers(const DeviceControl& c) {
    return !c.steering || has_finite_required_numbers(*c.steering);
}

}  // namespace veltrani::state
