// The four enumerations shared by the state records. Each is stored as one
// byte holding its ordinal; the JSON form is its name. Unrecognised names
// read as `Unknown`, except for SessionState, where they fail the read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "veltrani/json/json.hpp"

namespace veltrani::state {

enum class Provenance : std::uint8_t { VpnSync = 0, Manual = 1, FromApp = 2, Unknown = 3 };
enum class Motion : std::uint8_t { Still = 0, Route = 1, Steering = 2, Unknown = 3 };
enum class SessionState : std::uint8_t { Idle = 0, Spoofing = 1, Lost = 2 };
enum class Transport : std::uint8_t { Usb = 0, Wireless = 1, Unknown = 2 };
// What keeps a device from being moved, when the agent knows it by kind.
// `Other` stands for a name a newer agent wrote.
enum class StatusCause : std::uint8_t {
    Untrusted = 0,           // the phone has not trusted this computer
    DeveloperModeOff = 1,    // Developer Mode is off
    NoDeveloperImage = 2,    // no developer image to mount was found
    AppMissing = 3,          // the companion app is not on the phone
    WaitingForApp = 4,       // the app-container service has not answered yet
    ConnectionLost = 5,      // the road to the phone (cable, device service) is gone
    DeviceServiceMissing = 6,// nothing answers on the device service's address
    Other = 7,
};

// JSON names ("vpn-sync", "still", "idle", "usb", ...).
std::string_view to_json_name(Provenance value);
std::string_view to_json_name(Motion value);
std::string_view to_json_name(SessionState value);
std::string_view to_json_name(Transport value);

// Exact, case-sensitive matching; unknown names give `Unknown`.
Provenance provenance_from_name(std::string_view name);
Motion motion_from_name(std::string_view name);
Transport transport_from_name(std::string_view name);
// Unknown names give none (the read fails).
std::optional<SessionState> session_state_from_name(std::string_view name);

}  // namespace veltrani::state

namespace veltrani::json {

template <>
struct EnumTraits<state::Provenance> {
    static constexpr std::string_view type_name = "Provenance";
    static constexpr std::array<std::string_view, 4> names{"vpn-sync", "manual", "from-app", "unknown"};
    static constexpr std::optional<state::Provenance> fallback = state::Provenance::Unknown;
};

template <>
struct EnumTraits<state::Motion> {
    static constexpr std::string_view type_name = "Motion";
    static constexpr std::array<std::string_view, 4> names{"still", "route", "steering", "unknown"};
    static constexpr std::optional<state::Motion> fallback = state::Motion::Unknown;
};

template <>
struct EnumTraits<state::SessionState> {
    static constexpr std::string_view type_name = "SessionState";
    static constexpr std::array<std::string_view, 3> names{"idle", "spoofing", "lost"};
    static constexpr std::optional<state::SessionState> fallback = std::nullopt;
};

template <>
struct EnumTraits<state::StatusCause> {
    static constexpr std::string_view type_name = "StatusCause";
    static constexpr std::array<std::string_view, 8> names{
        "untrusted",       "developer-mode-off", "no-developer-image", "app-missing",
        "waiting-for-app", "connection-lost",    "device-service-missing", "other"};
    static constexpr std::optional<state::StatusCause> fallback = state::StatusCause::Other;
};

template <>
struct EnumTraits<state::Transport> {
    static constexpr std::string_view type_name = "Transport";
    static constexpr std::array<std::string_view, 3> names{"usb", "wireless", "unknown"};
    static constexpr std::optional<state::Transport> fallback = state::Transport::Unknown;
};

}  // namespace veltrani::json
