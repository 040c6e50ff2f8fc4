#include "veltrani/state/desired.hpp"

#include "record_fields.hpp"

namespace veltrani::state {

namespace {

// In the array form the first four elements are needed; the rest may be
// missing and take their defaults.
constexpr FieldRule<DesiredState> kDesired[] = {
    field<&DesiredState::version>("version"),
    field<&DesiredState::enabled>("enabled", json::Presence::Required),
    field<&DesiredState::latitude>("latitude", json::Presence::Optional),  // null when none or not finite
    field<&DesiredState::longitude>("longitude", json::Presence::Optional),
    field<&DesiredState::provenance>("provenance"),
    field<&DesiredState::owner_id, Emit::IfPresent>("owner_id"),
    field<&DesiredState::motion, Emit::IfPresent>("motion"),
    nested<&DesiredState::steering, read_steering_json, write_steering_json>("steering"),
    field<&DesiredState::route_id, Emit::IfPresent>("route_id"),
    field<&DesiredState::route_paused>("route_paused"),
    field<&DesiredState::route_started_at, Emit::IfPresent>("route_started_at"),
    field<&DesiredState::route_start_travelled_m, Emit::IfPresent>("route_start_travelled_m"),
};
constexpr auto kDesiredFields = field_specs(kDesired);
constexpr json::RecordSpec kDesiredSpec{"DesiredState", kDesiredFields};

json::Status read_desired(json::Reader& in, DesiredState& d) { return read_fields(in, kDesiredSpec, kDesired, d); }

}  // namespace

std::string write_desired_state_json(const DesiredState& d) {
    json::Writer out(json::Layout::Pretty);
    out.begin_object();
    write_fields(out, kDesired, d);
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
