// The host's fixed values in pair-setup: the password the device expects
// (six ASCII digits, the same for every device) and the 16-byte altIRK the
// host sends to every device. Each may be replaced from the environment
// (VELTRANI_PAIRING_PIN, VELTRANI_HOST_ALTIRK as 32 hex digits), read once
// per process. Neither value is ever logged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace handlet {

inline constexpr std::string_view kDefaultPairingPin = "482915";
inline constexpr std::array<std::uint8_t, 16> kDefaultHostAltIrk = {0xe0, 0x4b, 0x91, 0x3c, 0x7a, 0x25, 0xd8, 0x66,
                                                                    0x0f, 0xb3, 0x42, 0x9e, 0x17, 0xc5, 0xa8, 0x71};

struct RemotePairingSettings {
    std::string pairing_pin;
    std::array<std::uint8_t, 16> host_alt_irk{};
};

// The settings for these variable values (none: unset). A value of the wrong
// form is ignored with a warning that names the variable but not its value.
RemotePairingSettings remote_pairing_settings_from(const std::optional<std::string>& pin,
                                                   const std::optional<std::string>& alt_irk_hex);

// The process's settings, read from the environment on first use.
const RemotePairingSettings& remote_pairing_settings();

}  // namespace handlet
