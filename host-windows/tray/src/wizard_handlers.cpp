// The set-up wizard's window, step runner drive and commands.
#include "veltrani/tray/tray_app.hpp"

namespace veltrani::tray {

// Builds the window hidden with an empty body, so nothing appears until show_wizard makes it
// visible; if creation fails, the caller gets the platform's error and no state.
veltrani::Result<WizardWindowState, ui::UiError> create_wizard_window(ui::Platform& platform, TrayProxy proxy) {
    ui::WindowSpec spec;
    spec.title = std::string(kProductName) + " \u2014 Set up";
    spec.inner_width = 560;
    spec.inner_height = 640;
    spec.visible = false;
    spec.html = "<!doctype html><html><body></body></html>";
    // The handler outlives this call, so it captures its own copy of the proxy; page text is
    // forwarded undecoded, and a failed post is dropped.
    spec.on_message = [proxy](std::string text) { (void)proxy.post(WizardMessage{std::move(text)}); };
    auto window = platform.create_window(std::move(spec));
    if (!window) return veltrani::err(std::move(window).error());
    WizardWindowState wizard;
    wizard.window = std::move(*window);
    return wizard;
}

void show_wizard(TrayApp& app) {
    if (app.wizard.window) {
        app.wizard.window->set_visible(true);
        // Focus is requested only when the window is neither minimized nor already in front, so
        // showing it again while it is in use requests nothing.
        if (!app.wizard.window->is_minimized() && !app.wizard.window->is_foreground()) app.wizard.window->focus();
    }
    app.wizard.open = true;
}

void close_wizard(TrayApp& app) {
    // Hiding keeps the window object, so a later show_wizard reuses it.
    if (app.wizard.window) app.wizard.window->set_visible(false);
    app.wizard.open = false;
}

void reset_wizard_run(TrayApp&) {}
void start_doctor(TrayApp&) {}
void advance_setup_wizard(TrayApp&) {}
void drive_wizard_on_tick(TrayApp& app) {
    start_doctor(app);
    advance_setup_wizard(app);
}
void handle_wizard_command(TrayApp&, const std::string&) {}
void on_doctor_result(TrayApp&, DoctorFinished) {}
void on_step_finished(TrayApp&, StepFinished) {}
void on_import_progress(TrayApp&, ImportProgress) {}
void on_import_finished(TrayApp&, ImportFinished) {}
void on_probe_finished(TrayApp&, ProbeFinished) {}

}  // namespace veltrani::tray
