/*
 * Builds what the panel shows from device snapshots and the agent's state, and turns it into a
 * script call for the page. compose_panel_view makes a row per device, sorts the rows and then
 * picks the headline from the agent's state, the given facts and the states of the finished rows.
 * Within a row the state is settled first, since the detail text depends on it. next_panel_render
 * serialises the view with build_panel_view and remembers it, so an unchanged view yields no
 * script. What lasts between calls belongs to the caller and is passed in by reference.
 */
#include "veltrani/host/panel_view.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "veltrani/host/device_answer.hpp"
#include "veltrani/state/enums.hpp"
#include "veltrani/state/remediation.hpp"

namespace veltrani::host {
namespace {

constexpr std::string_view kSeparator = " \u00b7 ";
constexpr std::string_view kEllipsis = "\u2026";

std::string_view panel_trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

// Fixed decimals without the locale's say: the tray's window system may have
// switched the process to a locale with a decimal comma.
std::string fixed_decimals(double value, int decimals) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    // A value too long for the buffer, such as 1e300, shows as 0.
    if (res.ec != std::errc{}) return "0";
    return std::string(buf, res.ptr);
}

std::optional<std::string_view> transport_word(state::Transport transport) {
    switch (transport) {
        case state::Transport::Usb: return "USB";
        case state::Transport::Wireless: return "Wi-Fi";
        default: return std::nullopt;
    }
}

std::string with_transport(std::string text, std::optional<std::string_view> transport) {
    if (transport) {
        text += kSeparator;
        text += *transport;
    }
    return text;
}

// The order of the tests is the priority. The user's pause outranks everything the status says,
// and a stale status is not believed: it shows as Lost, or as Searching when its session was idle.
// Only a fresh status may yield Spoofing or Connected.
PanelState row_state(const DeviceSnapshot& device) {
    const auto session = device.status.report.session;
    if (device.paused) return PanelState::Paused;
    if (device.stale) return session == state::SessionState::Idle ? PanelState::Searching : PanelState::Lost;
    switch (session) {
        // A session held for a device that is not reached shows nothing on
        // it: the device is away, not spoofing.
        case state::SessionState::Spoofing:
            return device.status.report.connected ? PanelState::Spoofing : PanelState::Lost;
        case state::SessionState::Lost: return PanelState::Lost;
        default: return device.status.report.connected ? PanelState::Connected : PanelState::Searching;
    }
}

std::string_view source_word(const state::StatusReport& report) {
    if (report.motion == state::Motion::Steering) return "Steering";
    switch (report.provenance) {
        case state::Provenance::VpnSync: return "Synced to VPN";
        case state::Provenance::Manual: return "Manual location";
        case state::Provenance::FromApp: return "From the app";
        default: return "Spoofing";
    }
}

// Picks one text by falling through from the most to the least pressing: the user's pause, a named
// cause, a publish error, then what suits the state.
std::string row_detail(const DeviceSnapshot& device, PanelState state) {
    const auto& report = device.status.report;
    const std::string name(device_display_name(device));
    const std::string_view remediation = panel_trim(report.remediation);
    const auto transport = transport_word(report.transport);

    if (state == PanelState::Paused) return "Paused";
    // A cause the status names by kind is what the user has to act on; a
    // publish error is often only its consequence.
    if (const DeviceAnswer answer = device_answer(device); answer.cause) return answer.advice;
    if (device.status.publish_error) return name + " isn't receiving updates from this PC";
    switch (state) {
        case PanelState::Spoofing:
            // A route wins when the report holds both a route and steering.
            if (report.route) return route_row_text(*report.route, transport);
            if (report.steering) return steering_row_text(*report.steering, transport);
            return with_transport(std::string(source_word(report)), transport);
        case PanelState::Connected:
            // A hint on what to do replaces the plain word, and the transport with it.
            if (!remediation.empty()) return std::string(remediation);
            return with_transport("Connected", transport);
        case PanelState::Lost:
            if (!remediation.empty()) return std::string(remediation);
            return "Reconnecting to " + name + std::string(kEllipsis);
        default: {
            if (!remediation.empty()) return std::string(remediation);
            const std::string_view error = report.error ? panel_trim(*report.error) : std::string_view{};
            if (!error.empty()) return std::string(error);
            return "Looking for " + name;
        }
    }
}

std::string count_sentence(std::size_t k, std::string_view middle, std::size_t n, std::string_view tail) {
    return std::to_string(k) + std::string(middle) + std::to_string(n) + std::string(tail);
}

void write_panel_row(json::Writer& w, const PanelRow& row) {
    w.begin_object();
    w.field("udid", row.udid);
    w.field("name", row.name);
    w.field("ios_version", row.ios_version);
    w.field("detail", row.detail);
    w.field("state", row.state);
    w.field("family", row.family);
    w.field("paused", row.paused);
    w.end_object();
}

}  // namespace

// Works as a latch. Until one device has been seen fresh the list is withheld, so old status files
// alone show no devices; from then on stale devices stay in the list. The flag is the caller's and
// must live across calls, or each call would start over.
std::vector<DeviceSnapshot> apply_device_list_rule(std::vector<DeviceSnapshot> devices, bool& fresh_device_seen) {
    if (!fresh_device_seen) {
        const bool any_fresh = std::any_of(devices.begin(), devices.end(), [](const auto& d) { return !d.stale; });
        if (!any_fresh) return {};
        fresh_device_seen = true;
    }
    return devices;
}

DeviceFamily device_family(std::optional<std::string_view> product_type) {
    if (!product_type || product_type->empty()) return DeviceFamily::Unknown;
    std::string lower(*product_type);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // No prefix begins another, so their order does not matter. iPhone15,2 is lowered to
    // iphone15,2 and matches the second.
    constexpr std::pair<std::string_view, DeviceFamily> kPrefixes[] = {
        {"ipad", DeviceFamily::Ipad},   {"iphone", DeviceFamily::Iphone},   {"ipod", DeviceFamily::Ipod},
        {"watch", DeviceFamily::Watch}, {"appletv", DeviceFamily::AppleTv},
    };
    for (const auto& [prefix, family] : kPrefixes) {
        if (lower.starts_with(prefix)) return family;
    }
    return DeviceFamily::Unknown;
}

std::string format_distance(double metres) {
    if (!std::isfinite(metres) || metres < 0) metres = 0;
    if (metres < 1000) return fixed_decimals(metres, 0) + " m";
    return fixed_decimals(metres / 1000, 1) + " km";
}

std::string_view compass_word(double heading_deg) {
    constexpr std::string_view kWords[] = {"north", "NE", "east", "SE", "south", "SW", "west", "NW"};
    if (!std::isfinite(heading_deg)) return kWords[0];
    // fmod keeps the sign of its input, so -90 stays -90 until the next line makes it 270, which
    // is index 6, west.
    double h = std::fmod(heading_deg, 360.0);
    if (h < 0) h += 360.0;
    // Each word covers 45 degrees around its direction. 350 / 45 rounds to 8, past the last word,
    // and the remainder brings it back to 0, north.
    const long long k = std::llround(h / 45.0) % 8;
    return kWords[k];
}

std::string route_row_text(const state::RouteStatus& route, std::optional<std::string_view> transport) {
    std::string_view label = panel_trim(route.name);
    if (label.empty()) label = panel_trim(route.id);
    std::string progress;
    // The agent could not play the route: say why rather than a progress of nothing.
    if (route.error) {
        // The text ends with the reason: neither the transport nor the speed note is added.
        const std::string why(panel_trim(*route.error));
        return label.empty() ? why : std::string(label) + std::string(kSeparator) + why;
    }
    if (route.finished) {
        // On arrival only the whole length is shown; a pause flag left on a finished route is not
        // looked at.
        progress = "arrived" + std::string(kSeparator) + format_distance(route.total_m);
    } else {
        if (route.paused) progress = "paused" + std::string(kSeparator);
        progress += format_distance(route.travelled_m) + " of " + format_distance(route.total_m);
    }
    std::string text = label.empty() ? progress : std::string(label) + std::string(kSeparator) + progress;
    text = with_transport(std::move(text), transport);
    if (route.speed_defaulted) text += std::string(kSeparator) + "default speed";
    return text;
}

std::string steering_row_text(const state::SteeringStatus& steering, std::optional<std::string_view> transport) {
    // A rejection is shown as it stands, without the transport. Expired is tested before held, so
    // steering that ran out of input is not called holding.
    if (steering.rejected) return *steering.rejected;
    std::string text;
    if (steering.expired) {
        text = "Steering paused" + std::string(kSeparator) + "no input";
    } else if (steering.held) {
        text = "Steering" + std::string(kSeparator) + "holding";
    } else {
        // Heading 90 at 1.4 m/s after 250 m gives Steering east · 1.4 m/s · 250 m.
        text = "Steering " + std::string(compass_word(steering.heading_deg)) + std::string(kSeparator) +
               fixed_decimals(steering.speed_mps, 1) + " m/s" + std::string(kSeparator) +
               format_distance(steering.travelled_m);
    }
    return with_transport(std::move(text), transport);
}

namespace {

// A phone that may still show a location nobody holds says so beside
// whatever else its row says.
std::string with_mark(std::string detail, const DeviceSnapshot& device) {
    if (!device_answer(device).may_still_show) return detail;
    if (detail.empty()) return std::string(kMayStillShowText);
    return detail + std::string(kSeparator) + std::string(kMayStillShowText);
}

}  // namespace

PanelRow panel_row(const DeviceSnapshot& device) {
    const auto& report = device.status.report;
    PanelRow row;
    row.udid = device.status.udid;
    row.name = device_label(device);
    row.state = row_state(device);
    row.detail = with_mark(row_detail(device, row.state), device);
    row.paused = device.paused;
    if (report.device) {
        const std::string_view version = panel_trim(report.device->ios_version);
        if (!version.empty()) row.ios_version = std::string(version);
        row.family = device_family(report.device->product_type);
    } else {
        row.family = device_family(std::nullopt);
    }
    return row;
}

PanelView compose_panel_view(AgentState agent, const std::vector<DeviceSnapshot>& devices, bool index_present,
                             std::string_view version, bool autostart, const AgentFacts& facts) {
    PanelView view;
    view.devices.reserve(devices.size());
    for (const auto& device : devices) view.devices.push_back(panel_row(device));
    // Paused by the user, the agent has cleared every device and stopped:
    // no status it left behind says what a device shows now.
    if (agent == AgentState::Stopped)
        for (std::size_t i = 0; i < devices.size(); ++i) {
            // Row i still belongs to devices[i] only because the sort has not run yet. State and
            // detail are both replaced, so the mark has to be added again, or a phone that may
            // still show a location would no longer say so.
            view.devices[i].state = PanelState::Paused;
            view.devices[i].detail = with_mark("Paused", devices[i]);
        }
    // Sorts by the name the user sees, with the udid to break ties, so that rows do not change
    // places between refreshes.
    std::stable_sort(view.devices.begin(), view.devices.end(), [](const PanelRow& a, const PanelRow& b) {
        return device_row_order(DeviceRow{a.name, a.udid}, DeviceRow{b.name, b.udid});
    });

    // Counts the rows as they now stand, after the override for a stopped agent.
    const auto count = [&](PanelState s) {
        return static_cast<std::size_t>(std::count_if(view.devices.begin(), view.devices.end(),
                                                      [s](const PanelRow& r) { return r.state == s; }));
    };
    const std::size_t n = view.devices.size();
    const auto headline = [&](std::string title, std::optional<std::string> detail, PanelState state) {
        view.title = std::move(title);
        view.detail = std::move(detail);
        view.state = state;
    };

    if (facts.other_agent_holds_lock) {
        // What the rows show is the other agent's work; this panel's Pause
        // would only stop an agent that cannot run.
        // Paused here, the panel still offers this agent's Resume.
        headline(std::string(kOtherAgentTitle), std::string(kOtherAgentDetail),
                 agent == AgentState::Stopped ? PanelState::Paused : PanelState::Stopped);
    } else if (agent == AgentState::Running && facts.device_service_missing && count(PanelState::Spoofing) == 0) {
        // One spoofing device is enough to suppress this headline; the ordinary ones for a running
        // agent then apply.
        headline(std::string(kDeviceServiceMissingTitle), std::string(kDeviceServiceMissingAdvice),
                 PanelState::Stopped);
    } else switch (agent) {
        case AgentState::Stopped: headline("Paused", "GPS syncing is off", PanelState::Paused); break;
        case AgentState::Restarting:
            headline("Restarting\u2026", "GPS syncing is restarting", PanelState::Starting);
            break;
        case AgentState::GaveUp: headline("Stopped", "GPS syncing isn't running", PanelState::Stopped); break;
        default:
            if (n == 0) {
                // Without devices, the index tells two waits apart: once it is there the panel
                // asks for a device to be connected, before that it reports the engine as
                // starting.
                if (index_present) headline("Looking for your devices\u2026", "Connect an iPhone or iPad", PanelState::Searching);
                else headline("Starting\u2026", "Starting the background engine", PanelState::Starting);
            } else if (const std::size_t s = count(PanelState::Spoofing); s >= 1) {
                // The best state among the rows names the whole: with three rows of which two
                // spoof and one is lost, the title is GPS active and the detail reads 2 of 3
                // devices spoofing. With a single device there is nothing to count, so the detail
                // stays unset.
                headline("GPS active",
                         n == 1 ? std::nullopt : std::optional(count_sentence(s, " of ", n, " devices spoofing")),
                         PanelState::Spoofing);
            } else if (count(PanelState::Connected) >= 1) {
                headline("Connected", n == 1 ? std::nullopt : std::optional(std::to_string(n) + " devices connected"),
                         PanelState::Connected);
            } else if (count(PanelState::Lost) >= 1) {
                headline("Lost connection", "Reconnecting\u2026", PanelState::Lost);
            } else if (count(PanelState::Paused) < n) {
                // No spoofing, connected or lost rows are left here, so a row that is not paused
                // is searching, and one of them is enough for this headline.
                headline("Looking for your devices\u2026", std::nullopt, PanelState::Searching);
            } else {
                headline("Paused", "GPS syncing is off", PanelState::Paused);
            }
    }

    // Derived from the headline's state, so it has to follow the branches above.
    view.pulse = view.state == PanelState::Searching || view.state == PanelState::Starting ||
                 view.state == PanelState::Lost;
    // A restart is offered only once the agent has given up.
    view.can_restart = agent == AgentState::GaveUp;
    view.autostart = autostart;
    view.version = std::string(version);
    // No update facts reach this function, so the row keeps its defaults.
    view.update = UpdateRow{};
    return view;
}

bool panel_rows_equal(const std::vector<PanelRow>& a, const std::vector<PanelRow>& b) { return a == b; }

std::string build_panel_view(const PanelView& view) {
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.field("title", view.title);
    w.field("detail", view.detail);
    w.field("state", view.state);
    w.field("pulse", view.pulse);
    w.list_field("devices", view.devices, write_panel_row);
    w.field("can_restart", view.can_restart);
    w.field("autostart", view.autostart);
    w.field("version", view.version);
    w.key("update");
    w.begin_object();
    w.field("label", view.update.label);
    w.field("note", view.update.note);
    w.field("command", view.update.command);
    w.field("busy", view.update.busy);
    w.end_object();
    w.end_object();
    return w.take();
}

std::optional<std::string> next_panel_render(std::optional<PanelView>& last, PanelView view) {
    // The whole view is compared, so a change in any part gives a full new render; with nothing
    // remembered yet, the view is rendered whatever it holds.
    if (last && *last == view) return std::nullopt;
    // JSON is also a valid script expression, so the text goes straight into the call as its
    // argument without further quoting.
    std::string script = "window.render(" + build_panel_view(view) + ")";
    // Moved only after the script has been built from it.
    last = std::move(view);
    return script;
}

}  // namespace veltrani::host
