// What the status panel says: from the agent's state, the device snapshot
// and the update row, one complete view document that the panel page only
// draws. Every text of the panel is decided here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/host/device_answer.hpp"
#include "veltrani/host/devices.hpp"
#include "veltrani/host/supervisor.hpp"
#include "veltrani/host/update_state.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/state/route.hpp"
#include "veltrani/state/steering.hpp"

namespace veltrani::host {

// The tray program's version, shown in the panel.
inline constexpr std::string_view kTrayVersion = "0.2.1";

// The badge of the headline and of each row; Starting and Stopped are
// headline states only.
enum class PanelState : std::uint8_t { Spoofing, Connected, Searching, Starting, Lost, Stopped, Paused };

enum class DeviceFamily : std::uint8_t { Iphone, Ipad, Ipod, Watch, AppleTv, Unknown };

struct PanelRow {
    std::string udid;
    std::string name;    // device_label
    std::string detail;
    std::optional<std::string> ios_version;  // trimmed; none when empty
    bool paused = false;
    DeviceFamily family = DeviceFamily::Unknown;
    PanelState state = PanelState::Searching;

    bool operator==(const PanelRow&) const = default;
};

struct PanelView {
    std::string title;
    std::optional<std::string> detail;
    PanelState state = PanelState::Starting;
    bool pulse = false;  // searching, starting and lost animate
    std::vector<PanelRow> devices;
    bool can_restart = false;  // only once the supervisor has given up
    bool autostart = false;
    std::string version;
    UpdateRow update;

    bool operator==(const PanelView&) const = default;
};

// The device-list rule shared by the tick, the panel and the install check:
// until a fresh status has been seen once, a list without a fresh device is
// taken as empty. Sets `fresh_device_seen` on the first fresh device.
std::vector<DeviceSnapshot> apply_device_list_rule(std::vector<DeviceSnapshot> devices, bool& fresh_device_seen);

DeviceFamily device_family(std::optional<std::string_view> product_type);

// The detail texts of a spoofing row that plays a route or is steered;
// `transport` is "USB", "Wi-Fi" or none.
std::string route_row_text(const state::RouteStatus& route, std::optional<std::string_view> transport);
std::string steering_row_text(const state::SteeringStatus& steering, std::optional<std::string_view> transport);

// "512 m", "1000 m" (from 999.5), "12.4 km"; negative or non-finite is 0 m.
std::string format_distance(double metres);
// north, NE, east, SE, south, SW, west, NW; a non-finite heading is north.
std::string_view compass_word(double heading_deg);

PanelRow panel_row(const DeviceSnapshot& device);

// The view with the inactive update row; `devices` after the device-list
// rule; `index_present`: devices.json exists and a fresh device was seen.
// `facts`: another agent holding the data folder, or no device service,
// takes the headline.
PanelView compose_panel_view(AgentState agent, const std::vector<DeviceSnapshot>& devices, bool index_present,
                             std::string_view version, bool autostart, const AgentFacts& facts = {});

bool panel_rows_equal(const std::vector<PanelRow>& a, const std::vector<PanelRow>& b);

// The compact JSON document the page's render function takes; keys in a
// fixed order, absent values as null.
std::string build_panel_view(const PanelView& view);

// "window.render(" + document + ")" when `view` differs from `last`, which
// then holds `view`; none when they are equal.
std::optional<std::string> next_panel_render(std::optional<PanelView>& last, PanelView view);

}  // namespace veltrani::host

namespace veltrani::json {

template <>
struct EnumTraits<host::PanelState> {
    static constexpr std::string_view type_name = "PanelState";
    static constexpr std::array<std::string_view, 7> names{"spoofing", "connected", "searching", "starting",
                                                           "lost",     "stopped",   "paused"};
    static constexpr std::optional<host::PanelState> fallback = std::nullopt;
};

template <>
struct EnumTraits<host::DeviceFamily> {
    static constexpr std::string_view type_name = "DeviceFamily";
    static constexpr std::array<std::string_view, 6> names{"iphone", "ipad", "ipod", "watch", "apple-tv", "unknown"};
    static constexpr std::optional<host::DeviceFamily> fallback = host::DeviceFamily::Unknown;
};

}  // namespace veltrani::json
