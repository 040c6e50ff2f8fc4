/*
 * Converts the three steering records to and from JSON: the command, the stored progress and the
 * reported status. Each has a rule table and a spec derived from it, and its reader and writer
 * work from the same table, so keys and members stay in step. The command and status functions
 * work on an open reader or writer, so other records can nest them; the state functions handle a
 * complete document. The finite checks are meant to run before writing, because the reader refuses
 * what a non-finite number turns into.
 */
#include "veltrani/state/steering.hpp"

#include <cmath>

#include "record_fields.hpp"

namespace veltrani::state {

namespace {

constexpr FieldRule<Steering> kSteering[] = {
    field<&Steering::seq>("seq"),
    field<&Steering::heading_deg>("heading_deg"),
    field<&Steering::speed_mps>("speed_mps"),
    field<&Steering::ttl_secs, Emit::IfPresent>("ttl_secs"),
};
constexpr auto kSteeringFields = field_specs(kSteering);
constexpr json::RecordSpec kSteeringSpec{"Steering", kSteeringFields};

constexpr FieldRule<SteeringState> kSteeringState[] = {
    field<&SteeringState::version>("version"),
    field<&SteeringState::seq>("seq"),
    field<&SteeringState::anchor_lat>("anchor_lat"),
    field<&SteeringState::anchor_lon>("anchor_lon"),
    field<&SteeringState::since_ms>("since_ms"),
    field<&SteeringState::deadline_ms>("deadline_ms"),
    field<&SteeringState::last_advanced_ms, Emit::IfPresent>("last_advanced_ms"),
    field<&SteeringState::travelled_m>("travelled_m"),
};
constexpr auto kSteeringStateFields = field_specs(kSteeringState);
constexpr json::RecordSpec kSteeringStateSpec{"SteeringState", kSteeringStateFields};

// The last three entries are written only when they apply. A status that is neither held, expired
// nor rejected carries none of those keys.
constexpr FieldRule<SteeringStatus> kSteeringStatus[] = {
    field<&SteeringStatus::seq>("seq"),
    field<&SteeringStatus::heading_deg>("heading_deg"),
    field<&SteeringStatus::speed_mps>("speed_mps"),
    field<&SteeringStatus::latitude>("latitude"),
    field<&SteeringStatus::longitude>("longitude"),
    field<&SteeringStatus::travelled_m>("travelled_m"),
    field<&SteeringStatus::ttl_secs>("ttl_secs"),
    field<&SteeringStatus::expires_in_secs>("expires_in_secs"),
    field<&SteeringStatus::held, Emit::IfTrue>("held"),
    field<&SteeringStatus::expired, Emit::IfTrue>("expired"),
    field<&SteeringStatus::rejected, Emit::IfPresent>("rejected"),
};
constexpr auto kSteeringStatusFields = field_specs(kSteeringStatus);
constexpr json::RecordSpec kSteeringStatusSpec{"SteeringStatus", kSteeringStatusFields};

// Gives the table-driven read the plain function form that read_document_as takes in
// read_steering_state_json.
json::Status read_steering_state(json::Reader& in, SteeringState& s) {
    return read_fields(in, kSteeringStateSpec, kSteeringState, s);
}

}  // namespace

void write_steering_json(json::Writer& out, const Steering& s) {
    out.begin_object();
    write_fields(out, kSteering, s);
    out.end_object();
}

json::Status read_steering_json(json::Reader& in, Steering& s) { return read_fields(in, kSteeringSpec, kSteering, s); }

// Uses the compact layout, unlike the pretty envelopes in status.cpp.
std::string write_steering_state_json(const SteeringState& s) {
    json::Writer out(json::Layout::Compact);
    out.begin_object();
    write_fields(out, kSteeringState, s);
    out.end_object();
    return out.take();
}

veltrani::Result<SteeringState, json::Error> read_steering_state_json(std::string_view bytes) {
    return json::read_document_as<SteeringState>(bytes, read_steering_state);
}

void write_steering_status_json(json::Writer& out, const SteeringStatus& s) {
    out.begin_object();
    write_fields(out, kSteeringStatus, s);
    out.end_object();
}

json::Status read_steering_status(json::Reader& in, SteeringStatus& s) {
    return read_fields(in, kSteeringStatusSpec, kSteeringStatus, s);
}

// The writer turns NaN and infinity into null, and null is not accepted for these plain numbers on
// reading. A speed_mps of infinity would thus make the record, and whatever it is nested in,
// unreadable.
bool has_finite_required_numbers(const Steering& s) {
    return std::isfinite(s.heading_deg) && std::isfinite(s.speed_mps);
}

// Covers the floating-point members. One NaN in anchor_lat is enough to give false, whatever the
// other two hold.
bool has_finite_required_numbers(const SteeringState& s) {
    return std::isfinite(s.anchor_lat) && std::isfinite(s.anchor_lon) && std::isfinite(s.travelled_m);
}

bool has_finite_required_numbers(const SteeringStatus& s) {
    return std::isfinite(s.heading_deg) && std::isfinite(s.speed_mps) && std::isfinite(s.latitude) &&
           std::isfinite(s.longitude) && std::isfinite(s.travelled_m);
}

}  // namespace veltrani::state
