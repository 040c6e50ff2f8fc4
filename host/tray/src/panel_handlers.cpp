// The status panel's window and commands.
#include <chrono>

#include "veltrani/host/open_at_login.hpp"
#include "veltrani/host/panel_window.hpp"
#include "veltrani/host/tray_icon.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/platform/process.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/tray/tray_app.hpp"

namespace veltrani::tray {
namespace {

// The panel's commands acting on the tray's own state and window system.
class TrayPanelHost final : public host::PanelCommandHost {
public:
    // Holds only a reference to the app. handle_panel_command makes a fresh host for each message,
    // so nothing kept here would last from one command to the next.
    explicit TrayPanelHost(TrayApp& app) : app_(app) {}

    Path data_dir() override { return app_.supervisor->data_dir(); }
    Path log_dir() override { return state::resolve_log_dir(); }
    // Without a window the script is dropped, so callers need no check of their own.
    void eval_script(std::string script) override {
        if (app_.panel.window) app_.panel.window->evaluate_script(script);
    }
    std::string brand_mark_data_url() override { return host::png_data_url(app_.brand_mark); }
    void refresh_panel() override { tray::refresh_panel(app_); }
    void hide_panel() override { tray::hide_panel(app_); }
    double scale_factor() override { return app_.panel.window ? app_.panel.window->scale_factor() : 1.0; }
    // Only notes the height. The window itself changes through set_inner_size, or when show_panel
    // next hands the noted height to place_panel.
    void set_panel_height(double height) override { app_.panel_height = height; }
    void set_inner_size(std::uint32_t width, std::uint32_t height) override {
        if (app_.panel.window) app_.panel.window->set_inner_size(width, height);
    }
    void open_folder(const Path& folder) override { (void)platform::open_with_system_handler(platform::path_text(folder)); }
    void open_setup() override {
        // The reset comes first because the calls after it act on the new run: acknowledging the
        // welcome before it would mark the run being thrown away. The final advance takes a first
        // step at once instead of leaving it to the next tick.
        reset_wizard_run(app_);
        acknowledge_wizard_welcome(app_);
        start_doctor(app_);
        show_wizard(app_);
        advance_setup_wizard(app_);
    }
    void show_message_box(std::string title, std::string text, bool error) override {
        tray::show_message_box(*app_.platform, title, text, error);
    }
    void report_error(std::string text) override { tray::report_error(*app_.platform, text); }
    bool ask_ok_cancel(std::string title, std::string text) override {
        return tray::ask_ok_cancel(*app_.platform, title, text);
    }
    veltrani::Result<void, std::string> start_agent() override {
        auto started = app_.supervisor->start_agent();
        // The host interface carries errors as plain text, so the supervisor's error is flattened
        // here.
        if (!started) return veltrani::err(started.error().to_string());
        return {};
    }
    void pause_agent() override { (void)app_.supervisor->pause_agent(); }
    std::optional<Path> exe_path() override { return app_.exe_path; }
    std::optional<std::string> register_open_at_login(const Path& exe, bool enabled) override {
        auto done = host::register_open_at_login(exe, enabled);
        if (!done) return done.error();
        // An empty optional means success; a value is the error text.
        return std::nullopt;
    }
    void start_update_check() override { tray::start_update_check(app_); }
    void start_update_download() override { tray::start_update_download(app_); }
    bool install_update() override { return tray::install_update(app_); }

private:
    TrayApp& app_;
};

host::PanelShowState show_state(const TrayApp& app) {
    return host::PanelShowState{app.panel.visible, app.panel_shown_at, app.panel_hidden_at};
}

// Sizes and places the window while it is still hidden, so it does not appear at its old spot and
// then jump. The view is refreshed before that, so the page is sent current rows rather than those
// of the last showing.
void show_panel(TrayApp& app, std::int32_t icon_x, std::int32_t icon_y, std::uint32_t icon_width,
                std::uint32_t icon_height) {
    refresh_panel(app);
    if (app.panel.window) {
        ui::WebWindow& window = *app.panel.window;
        // Stays empty when the window cannot name its monitor; place_panel then has to work from
        // the icon's rectangle alone.
        std::optional<host::DisplayRect> display;
        if (const auto rect = window.monitor_rect()) {
            display = host::DisplayRect{static_cast<double>(rect->left), static_cast<double>(rect->top),
                                        static_cast<double>(rect->width), static_cast<double>(rect->height)};
        }
        const host::PanelGeometry place = host::place_panel(icon_x, icon_y, icon_width, icon_height,
                                                            window.scale_factor(), app.panel_height, display);
        window.set_inner_size(place.width, place.height);
        (void)window.set_outer_position(place.x, place.y);  // a failed move leaves it where it was
        window.request_redraw();
        window.set_visible(true);
        window.focus();
    }
    app.panel.visible = true;
    // Taken after the window work, so the time that the click and focus rules measure from does
    // not include a slow refresh.
    app.panel_shown_at = app.clock->steady_now();
}

}  // namespace

// The window starts hidden, and its 320 by 300 size is only a first value that show_panel
// replaces. On failure no PanelWindow is returned, and the caller gets the window system's error.
veltrani::Result<PanelWindow, ui::UiError> create_panel_window(ui::Platform& platform, TrayProxy proxy,
                                                              std::string_view page_html) {
    ui::WindowSpec spec;
    spec.title = std::string(kProductName);
    spec.inner_width = 320;
    spec.inner_height = 300;
    spec.resizable = false;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.visible = false;
    spec.rounded_corners = true;
    spec.html = page_html.empty() ? std::string("<!doctype html><html><body></body></html>") : std::string(page_html);
    // The callback owns a copy of the proxy and only posts, so a page message is handled later as
    // a loop event and not inside the web view's callback.
    spec.on_message = [proxy](std::string text) { (void)proxy.post(PanelMessage{std::move(text)}); };
    auto window = platform.create_window(std::move(spec));
    if (!window) return veltrani::err(std::move(window).error());
    PanelWindow panel;
    panel.window = std::move(*window);
    return panel;
}

void toggle_panel(TrayApp& app, std::int32_t icon_x, std::int32_t icon_y, std::uint32_t icon_width,
                  std::uint32_t icon_height) {
    // The rule sees both timestamps as well as the visible flag, so it can tell a click just after
    // a show or hide from a later one.
    switch (host::panel_click_action(show_state(app), app.clock->steady_now())) {
        case host::PanelClick::Ignore: return;
        case host::PanelClick::Hide: hide_panel(app); return;
        case host::PanelClick::Show: show_panel(app, icon_x, icon_y, icon_width, icon_height); return;
    }
}

void hide_panel(TrayApp& app) {
    // A repeated hide must not move panel_hidden_at. If the panel was hidden at 10.0 s and is
    // asked to hide again at 10.4 s, the time stays 10.0 s, and the click rule still measures from
    // the real hide.
    if (!app.panel.visible) return;
    if (app.panel.window) app.panel.window->set_visible(false);
    app.panel.visible = false;
    app.panel_hidden_at = app.clock->steady_now();
}

void on_panel_focus_lost(TrayApp& app) {
    if (host::panel_focus_loss_hides(show_state(app), app.clock->steady_now())) hide_panel(app);
}

void render_panel(TrayApp& app, host::AgentState state, const std::vector<host::DeviceSnapshot>& devices) {
    // Rows an earlier run left are kept out until a fresh one comes (the
    // device-list rule), but an index this run's agent wrote says it runs
    // and sees no device.
    const bool index_present = host::device_index_exists(app.supervisor->data_dir()) &&
                               (app.fresh_device_seen || index_written_since_start(app));
    // An index file left by an earlier run does not count as present by itself: with no fresh
    // device and no write since start, index_present is false although the file exists.
    host::PanelView view = host::compose_panel_view(state, devices, index_present, host::kTrayVersion, app.autostart,
                                                    host::agent_facts(*app.supervisor));
    // panel_update_row may only be asked while updates are supported; otherwise the view gets a
    // default row.
    view.update = app.updates_supported ? panel_update_row(app) : host::UpdateRow{};
    // The view is kept even when the page could not take it: the next change
    // sends a whole view again.
    if (auto script = host::next_panel_render(app.last_panel_view, std::move(view)); script && app.panel.window) {
        app.panel.window->evaluate_script(*script);
    }
}

void refresh_panel(TrayApp& app) {
    const host::AgentState state = app.supervisor->agent_state();
    // Runs before render_panel, which reads the same fresh_device_seen flag when it decides
    // index_present.
    auto devices = host::apply_device_list_rule(
        host::snapshot_devices(app.supervisor->data_dir(), host::kStaleAfter, *app.clock), app.fresh_device_seen);
    // Read anew on each refresh, so a change made outside the tray shows up. A registration for
    // another copy also counts as on. Without a known program path the switch reads off, and the
    // check on exe_path keeps the empty optional from being dereferenced.
    app.autostart = app.exe_path &&
                    host::is_open_at_login(*app.exe_path).kind != host::OpenAtLoginState::Kind::NotRegistered;
    // Forgetting the last view leaves next_panel_render nothing to compare with, so an explicit
    // refresh is not held back because the data is unchanged.
    app.last_panel_view.reset();
    render_panel(app, state, devices);
}

bool handle_panel_command(TrayApp& app, const std::string& text) {
    TrayPanelHost commands(app);
    return host::handle_panel_message(commands, text);
}

}  // namespace veltrani::tray
