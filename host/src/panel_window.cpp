/*
 * Works out where the tray panel goes on screen, decides what a click or a loss of focus does to
 * it, and carries out the commands its page sends. Geometry is computed in doubles from unscaled
 * sizes times the display scale, then saturated into integer pixels at the very end. A page
 * message travels from handle_panel_message through decoding to handle_panel_command, which acts
 * only through PanelCommandHost and the device helpers. Its bool result is true for Quit, carries
 * install_update's answer for InstallUpdate, and is false for other commands.
 */
#include "veltrani/host/panel_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>
#include <vector>

#include "veltrani/host/devices.hpp"
#include "veltrani/json/json.hpp"

namespace veltrani::host {
namespace {

constexpr std::string_view kProductName = "Veltrani GPS";

// Takes a fresh snapshot on each call and needs an exact match, so a udid the page still shows but
// the snapshot no longer lists is refused.
bool panel_lists_udid(const Path& data_dir, std::string_view udid) {
    const auto devices = snapshot_devices(data_dir, kStaleAfter);
    return std::any_of(devices.begin(), devices.end(), [&](const DeviceSnapshot& d) { return d.status.udid == udid; });
}

// The result is a view into s, so it must not outlive the text it was cut from.
std::string_view panel_text_trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kSpace);
    // Blank or empty text has to leave here, because substr with npos as its start would throw.
    // For "  ab " first is 2 and the last non-space is 3, giving a length of 2.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// A failed start is reported with the agent's error appended to lead. The refresh runs either way,
// so the panel is redrawn after a failure too.
void restart_agent(PanelCommandHost& host, std::string_view lead) {
    auto started = host.start_agent();
    if (!started) host.report_error(std::string(lead) + started.error());
    host.refresh_panel();
}

}  // namespace

double clamp_panel_height(double px) {
    // NaN compares false with both limits, so std::clamp would hand it back unchanged and it would
    // reach the window size. Infinities need no special case, as they clamp to a limit.
    if (std::isnan(px)) return kPanelMinHeight;
    return std::clamp(px, kPanelMinHeight, kPanelMaxHeight);
}

std::uint32_t panel_size_px(double value) {
    // Written as a negated test so that NaN, which fails every comparison, also gives 0 along with
    // zero and negative sizes.
    if (!(value > 0)) return 0;
    const double r = std::round(value);
    // Converting a double that doesn't fit the integer type is undefined behaviour, so large
    // values saturate before the cast. Ordinary ones round half away from zero: 2.5 becomes 3.
    if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(r);
}

// Unlike a size, a coordinate may be negative, as on a display left of or above the primary one,
// so both ends saturate. For example -2.5 becomes -3, and NaN becomes 0.
std::int32_t panel_coordinate_px(double value) {
    if (std::isnan(value)) return 0;
    const double r = std::round(value);
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(r);
}

PanelGeometry place_panel(double icon_x, double icon_y, double icon_width, double icon_height, double scale,
                          double panel_height, std::optional<DisplayRect> display) {
    // The panel constants and panel_height are unscaled, while the icon and display values are
    // used as given, so everything is brought to the icon's units before they are mixed.
    const double w = kPanelWidth * scale;
    const double m = kPanelMargin * scale;
    const double h = panel_height * scale;
    const DisplayRect d = display.value_or(DisplayRect{});

    const double lo = d.left + m;
    const double hi = d.left + d.width - w - m;
    double x = lo;
    // Centres the panel under the icon, then keeps it between the side margins. With w 300, m 10
    // and a display from 0 to 1000, lo is 10 and hi is 690; an icon centred at 960 asks for 810
    // and gets 690. When the display is too narrow, hi falls below lo, which std::clamp doesn't
    // allow, so x stays at lo.
    if (lo < hi) x = std::clamp(icon_x + icon_width / 2 - w / 2, lo, hi);

    // The panel opens away from the screen edge that holds the icon, so it
    // never covers the icon itself; a panel taller than the room there
    // stays inside the display's top margin all the same.
    const bool upper_half = d.height > 0 && icon_y + icon_height / 2 < d.top + d.height / 2;
    double y = 0;
    if (upper_half) {
        // The inner min keeps the bottom edge above the margin and the outer max gives the top
        // margin the last word. With top 0, height 1000, m 10 and h 1200, the bottom rule gives
        // -210 and the max lifts it to 10.
        y = std::max(std::min(icon_y + icon_height + m, d.top + d.height - m - h), d.top + m);
    } else {
        // An icon at 960 with h 400 and m 10 puts the top at 550. A display without a positive
        // height also lands here, since it has no usable midpoint.
        y = std::max(icon_y - h - m, d.top + m);
    }

    return PanelGeometry{panel_size_px(w), panel_size_px(h), panel_coordinate_px(x), panel_coordinate_px(y)};
}

// A click toggles the panel, except during a short grace period after the last change. A missing
// timestamp means no grace applies, and a click exactly at the end of the period already counts.
PanelClick panel_click_action(const PanelShowState& panel, PanelInstant now) {
    if (panel.visible) {
        if (panel.shown_at && now - *panel.shown_at < kPanelShowGrace) return PanelClick::Ignore;
        return PanelClick::Hide;
    }
    // If a focus loss hides the panel just before the click that caused it arrives, that click
    // would otherwise open the panel again straight away.
    if (panel.hidden_at && now - *panel.hidden_at < kPanelHideGrace) return PanelClick::Ignore;
    return PanelClick::Show;
}

// Focus lost right after showing is disregarded, so the panel doesn't vanish as it opens. It
// shares kPanelShowGrace with panel_click_action, so both ignore the same moment.
bool panel_focus_loss_hides(const PanelShowState& panel, PanelInstant now) {
    if (panel.shown_at && now - *panel.shown_at < kPanelShowGrace) return false;
    return panel.visible;
}

bool handle_panel_command(PanelCommandHost& host, const Command& command) {
    return std::visit(
        [&](const auto& c) -> bool {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Command::Ready>) {
                // json::quote turns the URL into a string literal, so quotes or backslashes in it
                // can't break the script.
                host.eval_script("window.setBrandMark(" + json::quote(host.brand_mark_data_url()) + ")");
                host.refresh_panel();
            } else if constexpr (std::is_same_v<C, Command::Height>) {
                // The page's height is clamped before anything uses it. The host stores the
                // unscaled value, which place_panel can scale later, while the window itself
                // receives scaled pixels.
                const double h = clamp_panel_height(c.px);
                host.set_panel_height(h);
                const double s = host.scale_factor();
                host.set_inner_size(panel_size_px(kPanelWidth * s), panel_size_px(h * s));
            } else if constexpr (std::is_same_v<C, Command::Close>) {
                host.hide_panel();
            } else if constexpr (std::is_same_v<C, Command::Quit>) {
                return true;
            } else if constexpr (std::is_same_v<C, Command::OpenLogs>) {
                host.hide_panel();
                const Path logs = host.log_dir();
                // Taking an error_code keeps a failed create_directories from throwing; the folder
                // is opened regardless.
                std::error_code ignored;
                std::filesystem::create_directories(logs, ignored);
                host.open_folder(logs);
            } else if constexpr (std::is_same_v<C, Command::Setup>) {
                host.hide_panel();
                host.open_setup();
            } else if constexpr (std::is_same_v<C, Command::About>) {
                host.hide_panel();
                host.show_message_box("About " + std::string(kProductName),
                                      std::string(kProductName) +
                                          " 0.2.1\n\nSets your iPhone's real system GPS to the location you choose "
                                          "in Veltrani, so the browser spoof and the phone agree.",
                                      false);
            } else if constexpr (std::is_same_v<C, Command::Restart>) {
                restart_agent(host, "Could not restart the agent:\n\n");
            } else if constexpr (std::is_same_v<C, Command::PauseAll>) {
                host.pause_agent();
                host.refresh_panel();
            } else if constexpr (std::is_same_v<C, Command::ResumeAll>) {
                // Resumes what the user paused: the agent, and every device
                // paused on its own.
                const Path data = host.data_dir();
                // Each result is discarded, so an error returned for one device doesn't keep the
                // rest from being resumed. The agent is started after this loop has cleared the
                // per-device pauses.
                for (const auto& device : snapshot_devices(data, kStaleAfter))
                    if (device.paused) (void)set_device_paused(data, device.status.udid, false);
                restart_agent(host, "Could not resume the agent:\n\n");
            } else if constexpr (std::is_same_v<C, Command::PauseDevice>) {
                // The page names devices; only one the snapshot lists is touched.
                const Path data = host.data_dir();
                if (!panel_lists_udid(data, c.udid)) return false;
                (void)set_device_paused(data, c.udid, c.paused);
                host.refresh_panel();
            } else if constexpr (std::is_same_v<C, Command::ForgetDevice>) {
                const Path data = host.data_dir();
                // Checked before asking, so an unlisted udid never brings up a dialog.
                if (!panel_lists_udid(data, c.udid)) return false;
                // Trimming only decides whether the name is blank; a name with any visible text is
                // shown as it came, and "   " becomes "this device".
                const std::string name = panel_text_trim(c.name).empty() ? std::string("this device") : c.name;
                const bool ok = host.ask_ok_cancel(
                    "Forget " + name + "?",
                    "This computer will stop syncing GPS to it and remove it from the list.\r\n\r\nNothing changes "
                    "on the device itself. To use it again, connect it with a cable and run Set Up.");
                if (!ok) return false;
                (void)mark_device_forgotten(data, c.udid);
                host.refresh_panel();
            } else if constexpr (std::is_same_v<C, Command::SetAutostart>) {
                // Stays empty on success. An unknown executable path and a failed registration
                // both fill it, so they share one message box, and the panel is refreshed in
                // either case.
                std::optional<std::string> failure;
                if (const auto exe = host.exe_path()) {
                    failure = host.register_open_at_login(*exe, c.enabled);
                } else {
                    failure = "this application's location could not be determined";
                }
                if (failure) {
                    host.show_message_box(std::string(kProductName), "Could not change Open at Login.\n\n" + *failure,
                                          false);
                }
                host.refresh_panel();
            } else if constexpr (std::is_same_v<C, Command::CheckUpdate>) {
                host.start_update_check();
                host.refresh_panel();
            } else if constexpr (std::is_same_v<C, Command::DownloadUpdate>) {
                host.start_update_download();
                host.refresh_panel();
            } else if constexpr (std::is_same_v<C, Command::InstallUpdate>) {
                return host.install_update();
            }
            return false;
        },
        command.value);
}

bool handle_panel_message(PanelCommandHost& host, std::string_view text) {
    // Text that doesn't decode is dropped with no effect on the host, and returns the same false
    // as an ordinary command.
    auto command = decode_panel_message(text);
    if (!command) return false;
    return handle_panel_command(host, *command);
}

}  // namespace veltrani::host
