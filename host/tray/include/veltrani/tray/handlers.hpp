// The tray's handlers owned by the panel, the wizard and the self-update
// front end, one source file each (panel_handlers.cpp, wizard_handlers.cpp,
// update_handlers.cpp). The event loop (tray_app.cpp) calls only these.
// All run on the loop's thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/host/devices.hpp"
#include "veltrani/host/panel_view.hpp"
#include "veltrani/host/supervisor.hpp"
#include "veltrani/host/wizard_runner.hpp"
#include "veltrani/tray/events.hpp"
#include "veltrani/ui/ui.hpp"

namespace veltrani::tray {

struct TrayApp;

// The status panel's window: the native window with its web view (whose
// page posts TrayEvent 6) and whether it is shown.
struct PanelWindow {
    std::unique_ptr<ui::WebWindow> window;
    bool visible = false;
};

// The set-up wizard's window and its run.
struct WizardWindowState {
    std::unique_ptr<ui::WebWindow> window;
    bool open = false;
    host::WizardRun run;
};

// --- panel_handlers.cpp
veltrani::Result<PanelWindow, ui::UiError> create_panel_window(ui::Platform& platform, TrayProxy proxy,
                                                              std::string_view page_html);
// The icon's rectangle as the left-button press reported it (physical pixels).
void toggle_panel(TrayApp& app, std::int32_t icon_x, std::int32_t icon_y, std::uint32_t icon_width,
                  std::uint32_t icon_height);
void hide_panel(TrayApp& app);
void on_panel_focus_lost(TrayApp& app);
void render_panel(TrayApp& app, host::AgentState state, const std::vector<host::DeviceSnapshot>& devices);
void refresh_panel(TrayApp& app);
// True when the user asked to quit.
bool handle_panel_command(TrayApp& app, const std::string& text);

// --- wizard_handlers.cpp
// `icon`: the window's icon (the brand mark), or none for the system's.
veltrani::Result<WizardWindowState, ui::UiError> create_wizard_window(ui::Platform& platform, TrayProxy proxy,
                                                                      std::string_view page_html,
                                                                      const ui::IconImage* icon = nullptr);
void show_wizard(TrayApp& app);
// The wizard window's close request: hide it, `open` false.
void close_wizard(TrayApp& app);
void reset_wizard_run(TrayApp& app);
// The panel's "Set up": the run walks on from the welcome without waiting
// for "Get Started".
void acknowledge_wizard_welcome(TrayApp& app);
void start_doctor(TrayApp& app);
void advance_setup_wizard(TrayApp& app);
// The tick's drive while the wizard is open: the doctor re-run cadence, then
// one pass of the step runner.
void drive_wizard_on_tick(TrayApp& app);
void handle_wizard_command(TrayApp& app, const std::string& text);
void on_doctor_result(TrayApp& app, DoctorFinished result);
void on_step_finished(TrayApp& app, StepFinished result);
void on_import_progress(TrayApp& app, ImportProgress progress);
void on_import_finished(TrayApp& app, ImportFinished result);
void on_probe_finished(TrayApp& app, ProbeFinished result);
void on_ddi_dir_set(TrayApp& app, DdiDirSet result);
// The progress line of an image import at `stage`.
host::WizardProgress import_progress_texts(ddi_extract::ExtractStage stage);

// --- update_handlers.cpp
// The update framework's start-up step with the program's arguments (without
// the program itself), run by the program's entry before any window system
// sees its command line. It may end the process for one of the framework's
// own tasks (uninstalling); otherwise it returns the arguments without the
// framework's own, which are all that the window system may be given.
std::vector<std::string> configure_update_framework(std::vector<std::string> args);
// Whether this build and its feed can update themselves.
bool updates_supported();
bool update_check_due(const TrayApp& app);
// The panel's check and download commands and the daily check; each starts
// its worker thread unless one runs.
void start_update_check(TrayApp& app);
void start_update_download(TrayApp& app);
// The panel's update row for `update_state` (only asked while updates are
// supported).
host::UpdateRow panel_update_row(const TrayApp& app);
void on_update_result(TrayApp& app, UpdateFinished result);
// The panel's install command; true when the event loop must quit (the tray
// has then already shut down).
bool install_update(TrayApp& app);

}  // namespace veltrani::tray
