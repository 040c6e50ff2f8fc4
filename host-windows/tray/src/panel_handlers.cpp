// The status panel's window and commands.
#include <chrono>

#include "veltrani/tray/tray_app.hpp"

namespace veltrani::tray {

veltrani::Result<PanelWindow, ui::UiError> create_panel_window(ui::Platform& platform, TrayProxy proxy) {
    ui::WindowSpec spec;
    spec.title = std::string(kProductName);
    spec.inner_width = 320;
    spec.inner_height = 300;
    spec.resizable = false;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.visible = false;
    spec.rounded_corners = true;
    spec.html = "<!doctype html><html><body></body></html>";
    // The callback holds its own copy of proxy, so it can outlive this call. The result of post is
    // ignored, so a message that cannot be posted is dropped.
    spec.on_message = [proxy](std::string text) { (void)proxy.post(PanelMessage{std::move(text)}); };
    auto window = platform.create_window(std::move(spec));
    if (!window) return veltrani::err(std::move(window).error());
    PanelWindow panel;
    panel.window = std::move(*window);
    return panel;
}

// A toggle within 400 ms of showing is ignored, so a second click 100 ms later leaves the panel
// open.
void toggle_panel(TrayApp& app, std::int32_t, std::int32_t, std::uint32_t) {
    const auto now = app.clock->steady_now();
    if (app.panel.visible) {
        if (app.panel_shown_at && now - *app.panel_shown_at < std::chrono::milliseconds(400)) return;
        hide_panel(app);
        return;
    }
    // A click on the tray can first take the focus and so hide the panel. Without this 250 ms
    // pause the same click would open it again.
    if (app.panel_hidden_at && now - *app.panel_hidden_at < std::chrono::milliseconds(250)) return;
    refresh_panel(app);
    if (app.panel.window) {
        app.panel.window->set_visible(true);
        app.panel.window->focus();
    }
    app.panel.visible = true;
    app.panel_shown_at = now;
}

void hide_panel(TrayApp& app) {
    // Returning early keeps the old hide time; a repeated hide would otherwise lengthen the pause
    // in toggle_panel.
    if (!app.panel.visible) return;
    if (app.panel.window) app.panel.window->set_visible(false);
    app.panel.visible = false;
    app.panel_hidden_at = app.clock->steady_now();
}

// Focus may be lost while the panel is still opening, so a loss within 400 ms of showing does not
// hide it.
void on_panel_focus_lost(TrayApp& app) {
    if (app.panel_shown_at && app.clock->steady_now() - *app.panel_shown_at < std::chrono::milliseconds(400)) return;
    hide_panel(app);
}

void render_panel(TrayApp&, host::AgentState, const std::vector<host::DeviceSnapshot>&) {}

void refresh_panel(TrayApp&) {}

bool handle_panel_command(TrayApp&, const std::string&) { return false; }

}  // namespace veltrani::tray
