/*
 * Reads and writes the pairing health record as JSON through one field table, and raises its
 * refusal count up to a cap.
 */
#include "veltrani/state/pairing_health.hpp"

#include <algorithm>
#include <limits>

#include "record_fields.hpp"

namespace veltrani::state {

namespace {

// No field is required, so a record lacking one keeps the struct's default.
constexpr FieldRule<PairingHealth> kPairingHealth[] = {
    field<&PairingHealth::version>("version"),
    field<&PairingHealth::refusals>("refusals"),
    field<&PairingHealth::repairs>("repairs"),
    field<&PairingHealth::last_repair_at, Emit::IfPresent>("last_repair_at"),
    field<&PairingHealth::verified_at, Emit::IfPresent>("verified_at"),
};
constexpr auto kPairingHealthFields = field_specs(kPairingHealth);
constexpr json::RecordSpec kPairingHealthSpec{"PairingHealth", kPairingHealthFields};

constexpr std::uint32_t kMaxCountedRefusals = 3;

json::Status read_pairing_health(json::Reader& in, PairingHealth& h) {
    return read_fields(in, kPairingHealthSpec, kPairingHealth, h);
}

}  // namespace

std::string write_pairing_health_json(const PairingHealth& h) {
    json::Writer out(json::Layout::Pretty);
    out.begin_object();
    write_fields(out, kPairingHealth, h);
    out.end_object();
    return out.take();
}

veltrani::Result<PairingHealth, json::Error> read_pairing_health_json(std::string_view bytes) {
    return json::read_document_as<PairingHealth>(bytes, read_pairing_health);
}

// Works on a copy and changes only `refusals`: 0 becomes 1, 2 becomes 3, and 3 or more comes out
// as 3.
PairingHealth bump_attempt_counter(const PairingHealth& health) {
    PairingHealth next = health;
    // At the largest value the sum would wrap to 0 and slip under the cap, so nothing is added
    // there.
    const std::uint32_t bumped =
        health.refusals == std::numeric_limits<std::uint32_t>::max() ? health.refusals : health.refusals + 1;
    next.refusals = std::min(bumped, kMaxCountedRefusals);
    return next;
}

}  // namespace veltrani::state
