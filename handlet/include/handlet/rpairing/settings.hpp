// The host's values in pair-setup that the environment may set: the
// password the device expects (six ASCII digits, the same for every device;
// VELTRANI_PAIRING_PIN) and an altIRK that replaces the one each pairing
// record holds (VELTRANI_HOST_ALTIRK as 32 hex digits). Read once per
// process. Neither value is ever logged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace handlet {

inline constexpr std::string_view kDefaultPairingPin = "482915";

struct RemotePairingSettings {
    std::string pairing_pin;
    std::optional<std::array<std::uint8_t, 16>> host_alt_irk;  // none: the record's own
};

// The settings for these variable values (none: unset). A value of the wrong
// form is ignored with a warning that names the variable but not its value.
RemotePairingSettings remote_pairing_settings_from(const std::optional<std::string>& pin,
                                                   const std::optional<std::string>& alt_irk_hex);

// The process's settings, read from the environment on first use.
const RemotePairingSettings& remote_pairing_settings();

}  // namespace handlet
