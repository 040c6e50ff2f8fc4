/*
 * Builds the pairing settings from two environment variables. Each value is checked on its own,
 * and a malformed one is logged by variable name, without its content, and passed over, so a bad
 * setting does not stop pairing. The environment is read once, at the first call of
 * remote_pairing_settings.
 */
#include "handlet/rpairing/settings.hpp"

#include "veltrani/log.hpp"
#include "veltrani/platform/env.hpp"

namespace handlet {
namespace {

constexpr std::string_view kSettingsLogTarget = "handlet::remote_pairing";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool six_digits(const std::string& s) {
    if (s.size() != 6) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<std::array<std::uint8_t, 16>> parse_alt_irk(const std::string& s) {
    if (s.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_digit(s[2 * i]);
        const int lo = hex_digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two digits make one byte, high half first: 3c gives 3 * 16 + 12 = 60.
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

}  // namespace

RemotePairingSettings remote_pairing_settings_from(const std::optional<std::string>& pin,
                                                   const std::optional<std::string>& alt_irk_hex) {
    // This is the result when neither value is given. An empty host_alt_irk makes host_device_info
    // use the record's own.
    RemotePairingSettings s{std::string(kDefaultPairingPin), std::nullopt};
    if (pin) {
        if (six_digits(*pin))
            s.pairing_pin = *pin;
        else
            veltrani::log::warn(kSettingsLogTarget, "VELTRANI_PAIRING_PIN is not six digits — using the default");
    }
    if (alt_irk_hex) {
        if (auto irk = parse_alt_irk(*alt_irk_hex))
            s.host_alt_irk = *irk;
        else
            veltrani::log::warn(kSettingsLogTarget, "VELTRANI_HOST_ALTIRK is not 32 hex digits — using the pairing record's own");
    }
    return s;
}

const RemotePairingSettings& remote_pairing_settings() {
    // A function-local static is initialised once, even with several threads calling; a later
    // change to either variable goes unseen.
    static const RemotePairingSettings settings = remote_pairing_settings_from(
        veltrani::platform::get_env("VELTRANI_PAIRING_PIN"), veltrani::platform::get_env("VELTRANI_HOST_ALTIRK"));
    return settings;
}

}  // namespace handlet
