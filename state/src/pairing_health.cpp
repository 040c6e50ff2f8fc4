#include "veltrani/state/pairing_health.hpp"

#include <algorithm>
#include <limits>

namespace veltrani::state {

namespace {

constexpr json::Field kPairingHealthFields[] = {
    {"version", json::Presence::Defaulted},
    {"refusals", json::Presence::Defaulted},
    {"repairs", json::Presence::Defaulted},
    {"last_repair_at", json::Presence::Defaulted},
    {"verified_at", json::Presence::Defaulted},
};
constexpr json::RecordSpec kPairingHealthSpec{"PairingHealth", kPairingHealthFields};

constexpr std::uint32_t kMaxCountedRefusals = 3;

json::Status read_pairing_health(json::Reader& in, PairingHealth& h) {
    return in.read_record(kPairingHealthSpec, [&](json::Reader& v, std::size_t field) -> json::Status {
        switch (field) {
            case 0: return v.read(h.version);
            case 1: return v.read(h.refusals);
            case 2: return v.read(h.repairs);
            case 3: return v.read(h.last_repair_at);
            default: return v.read(h.verified_at);
        }
    });
}

}  // namespace

std::string write_pairing_health_json(const PairingHealth& h) {
    json::Writer out(json::Layout::Pretty);
    out.begin_object();
    out.field("version", h.version);
    out.field("refusals", h.refusals);
    out.field("repairs", h.repairs);
    out.field_if_present("last_repair_at", h.last_repair_at);
    out.field_if_present("verified_at", h.verified_at);
    out.end_object();
    return out.take();
}

veltrani::Result<PairingHealth, json::Error> read_pairing_health_json(std::string_view bytes) {
    return json::read_document_as<PairingHealth>(bytes, read_pairing_health);
}

PairingHealth bump_attempt_counter(const PairingHealth& health) {
    PairingHealth next = health;
    const std::uint32_t bumped =
        health.refusals == std::numeric_limits<std::uint32_t>::max() ? health.refusals : health.refusals + 1;
    next.refusals = std::min(bumped, kMaxCountedRefusals);
    return next;
}

}  // namespace veltrani::state
