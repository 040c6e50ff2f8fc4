// The status panel's window rules and its commands, apart from any window
// system: where the panel goes beside the tray icon, when a click or a
// focus loss shows or hides it, and what each page message does. The tray
// program supplies the window, the message boxes and the agent behind
// `PanelCommandHost`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrani/host/page_messages.hpp"
#include "veltrani/result.hpp"

namespace veltrani::host {

using Path = std::filesystem::path;
using PanelInstant = std::chrono::steady_clock::time_point;

// Logical pixels; the window's scale factor turns them into physical ones.
inline constexpr double kPanelWidth = 320.0;
inline constexpr double kPanelMargin = 12.0;
inline constexpr double kPanelMinHeight = 200.0;
inline constexpr double kPanelMaxHeight = 700.0;
// Until the page reports its own height.
inline constexpr double kPanelStartHeight = 300.0;
// A click right after a show, or the focus loss the showing click causes,
// must not hide the panel again; nor may the click that follows a hide
// reopen it at once.
inline constexpr std::chrono::milliseconds kPanelShowGrace{400};
inline constexpr std::chrono::milliseconds kPanelHideGrace{250};

// The display's rectangle in physical pixels (only what placement uses).
struct DisplayRect {
    double left = 0.0;
    double top = 0.0;
    double width = 0.0;
    double height = 0.0;  // 0: unknown
};

struct PanelGeometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;

    bool operator==(const PanelGeometry&) const = default;
};

// A reported page height limited to 200 … 700 logical pixels.
double clamp_panel_height(double px);
// A physical size: rounded, limited to 0 … 4294967295.
std::uint32_t panel_size_px(double value);
// A physical coordinate: rounded, limited to the 32-bit signed range; NaN is 0.
std::int32_t panel_coordinate_px(double value);

// The panel's size and place for a click on the icon whose rectangle has
// its left edge at `icon_x`, its top at `icon_y`, width `icon_width` and
// height `icon_height` (physical pixels): centred over the icon and kept 12
// logical pixels inside the display; 12 below the icon when the icon sits in
// the display's upper half (a taskbar at the top), else 12 above it. No
// display: as if it started at 0, 0 with no size; a display of unknown
// height counts as a bottom taskbar's.
PanelGeometry place_panel(double icon_x, double icon_y, double icon_width, double icon_height, double scale,
                          double panel_height, std::optional<DisplayRect> display);

struct PanelShowState {
    bool visible = false;
    std::optional<PanelInstant> shown_at;
    std::optional<PanelInstant> hidden_at;
};

enum class PanelClick : std::uint8_t { Ignore, Hide, Show };

// What a left-button press on the tray icon does.
PanelClick panel_click_action(const PanelShowState& panel, PanelInstant now);
// Whether losing the keyboard focus hides the panel.
bool panel_focus_loss_hides(const PanelShowState& panel, PanelInstant now);

// What the panel's commands act on.
class PanelCommandHost {
public:
    virtual ~PanelCommandHost() = default;

    virtual Path data_dir() = 0;
    virtual Path log_dir() = 0;
    // Evaluates a script in the panel page without waiting for it.
    virtual void eval_script(std::string script) = 0;
    virtual std::string brand_mark_data_url() = 0;
    // Re-reads everything and pushes a complete view.
    virtual void refresh_panel() = 0;
    virtual void hide_panel() = 0;
    virtual double scale_factor() = 0;
    // Keeps the page's clamped height for the next show.
    virtual void set_panel_height(double height) = 0;
    virtual void set_inner_size(std::uint32_t width, std::uint32_t height) = 0;
    // Opens the folder in the file manager, not waiting; failures are ignored.
    virtual void open_folder(const Path& folder) = 0;
    // Resets the wizard's run past its welcome, starts a doctor run, shows
    // the wizard and runs its step runner once.
    virtual void open_setup() = 0;

    virtual void show_message_box(std::string title, std::string text, bool error) = 0;
    // The text to standard error and in an error box titled "Veltrani GPS".
    virtual void report_error(std::string text) = 0;
    virtual bool ask_ok_cancel(std::string title, std::string text) = 0;

    virtual veltrani::Result<void, std::string> start_agent() = 0;
    virtual void pause_agent() = 0;

    virtual std::optional<Path> exe_path() = 0;
    // None on success, else the failure's text.
    virtual std::optional<std::string> register_open_at_login(const Path& exe, bool enabled) = 0;

    virtual void start_update_check() = 0;
    virtual void start_update_download() = 0;
    // True when the install went ahead and the program must quit.
    virtual bool install_update() = 0;
};

// Carries out one command; true when the event loop must quit. Pausing and
// forgetting act only on a device of the current snapshot.
bool handle_panel_command(PanelCommandHost& host, const Command& command);
// Decodes a posted text first; one that does not decode changes nothing.
bool handle_panel_message(PanelCommandHost& host, std::string_view text);

}  // namespace veltrani::host
