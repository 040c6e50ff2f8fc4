/*
 * Turns a DeviceControl into JSON and back through one field table, so the reader and both writers
 * share the same keys. The two public writers differ only in layout, and the reader takes either,
 * since white space between JSON tokens carries no meaning.
 */
#include "veltrani/state/control.hpp"

#include "record_fields.hpp"

namespace veltrani::state {

namespace {

// A key changed here changes for reading and writing at once, so files already stored under the
// old key no longer fill that member.
constexpr FieldRule<DeviceControl> kControl[] = {
    field<&DeviceControl::paused>("paused"),
    field<&DeviceControl::forgotten>("forgotten"),
    field<&DeviceControl::route_id, Emit::IfPresent>("route_id"),
    field<&DeviceControl::route_paused>("route_paused"),
    nested<&DeviceControl::steering, read_steering_json, write_steering_json>("steering"),
    field<&DeviceControl::route_started_at, Emit::IfPresent>("route_started_at"),
    field<&DeviceControl::route_start_travelled_m, Emit::IfPresent>("route_start_travelled_m"),
};
constexpr auto kControlFields = field_specs(kControl);
constexpr json::RecordSpec kControlSpec{"DeviceControl", kControlFields};

json::Status read_control(json::Reader& in, DeviceControl& c) { return read_fields(in, kControlSpec, kControl, c); }

std::string write_control(const DeviceControl& c, json::Layout layout) {
    json::Writer out(layout);
    out.begin_object();
    write_fields(out, kControl, c);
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

// Without steering there is nothing to check. With it, the steering overload decides, because a
// non-finite heading or speed would be written as null and the record would not read back.
bool has_finite_required_numbers(const DeviceControl& c) {
    return !c.steering || has_finite_required_numbers(*c.steering);
}

}  // namespace veltrani::state
