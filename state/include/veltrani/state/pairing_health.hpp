// pairing-health.json: how a device's wireless credential has been faring.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltrani/result.hpp"
#include "veltrani/json/json.hpp"

namespace veltrani::state {

// A default-constructed record is the default (what a missing file means).
struct PairingHealth {
    std::uint32_t version = 1;
    std::uint32_t refusals = 0;  // consecutive refusals of the credential, counted up to 3
    std::uint32_t repairs = 0;   // credentials re-made over a cable since the last acceptance
    std::optional<std::uint64_t> last_repair_at;  // Unix seconds
    std::optional<std::uint64_t> verified_at;     // Unix seconds

    bool operator==(const PairingHealth&) const = default;
};

// Pretty layout; the two times are left out when absent.
std::string write_pairing_health_json(const PairingHealth& health);
// Every member has a default; null is accepted only for the two times.
veltrani::Result<PairingHealth, json::Error> read_pairing_health_json(std::string_view bytes);

// A copy with one more refusal counted, capped at 3.
PairingHealth bump_attempt_counter(const PairingHealth& health);

}  // namespace veltrani::state
