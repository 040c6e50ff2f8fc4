// Start-up in its fixed order, the single-instance lock and the onboarding
// marker.
#include <cstdio>
#include <string>
#include <system_error>

#include "veltrani/host/open_at_login.hpp"
#include "veltrani/host/tray_icon.hpp"
#include "veltrani/platform/child_process.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/tray/tray_app.hpp"
#include "veltrani/utf8.hpp"

namespace veltrani::tray {

namespace {

// The line is put together first and written in one call, so prefix, text and line end stay
// together.
void diag(const std::string& line) {
    const std::string text = std::string(kDiagPrefix) + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Picks between two explanations. With installation_incomplete set, it names the tray's own
// missing part and returns early, so the advice about the system's web view is left out. Otherwise
// it blames the platform's web view. Both end with the technical detail.
std::string webview_failure_text(std::string_view window_name, std::string_view detail, bool installation_incomplete) {
    std::string text(kProductName);
    text += " could not create its ";
    text += window_name;
    if (installation_incomplete) {
        // Our own part is missing: fetching the system's runtime would not help.
        text += ".\n\nThe installation of ";
        text += kProductName;
#ifdef _WIN32
        text += " is incomplete: WebView2Loader.dll, which should sit next to this application, could not be loaded.";
#else
        text += " is incomplete: a part of it, which should sit next to this application, could not be loaded.";
#endif
        text += " Reinstall ";
        text += kProductName;
        text += " to repair it.\n\nTechnical detail: ";
        text += detail;
        return text;
    }
#ifdef _WIN32
    text += ".\n\nThis usually means the Microsoft Edge WebView2 runtime is missing. It comes with Windows 11 and with "
            "up-to-date Windows 10, so it is normally already there \u2014 if it isn't, Microsoft provides it free:\n\n"
            "https://developer.microsoft.com/microsoft-edge/webview2/";
#else
    text += ".\n\nThis usually means the WebKitGTK 4.1 web view (libwebkit2gtk-4.1) is missing or no display is "
            "available. Install it with your system's package manager.";
#endif
    text += "\n\nThen start ";
    text += kProductName;
    text += " again.\n\nTechnical detail: ";
    text += detail;
    return text;
}

}  // namespace

// Only a lock held elsewhere keeps the tray from starting. A failure to create the folder, open
// the file or lock it is logged and returns a default TrayLock, whose outcome is Unlocked, so a
// broken data folder costs the single-instance guard but not the program.
TrayLock acquire_tray_lock(const Path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) {
        diag("could not create " + platform::path_text(data_dir) + ": " + ec.message() + "; starting without a single-instance lock");
        return {};
    }
    const Path lock_path = data_dir / "tray.lock";
    auto file = platform::LockFile::open(lock_path);
    if (!file) {
        diag("could not open " + platform::path_text(lock_path) + ": " + file.error().to_string() +
             "; starting without a single-instance lock");
        return {};
    }
    auto taken = file->try_lock();
    if (!taken) {
        diag("could not lock " + platform::path_text(lock_path) + ": " + taken.error().to_string() +
             "; starting without a single-instance lock");
        return {};
    }
    if (*taken == platform::LockFile::TryLock::HeldElsewhere) return TrayLock{TrayLockOutcome::HeldElsewhere, {}};
    // The open file moves out with the result, since the lock has to outlive this function;
    // run_tray keeps it in the app.
    return TrayLock{TrayLockOutcome::Locked, std::move(*file)};
}

// The error_code overload does not throw on a failed query. A missing file, a folder of that name
// or an error all read as not done, and the wizard is shown again.
bool is_onboarding_done(const Path& data_dir) {
    std::error_code ec;
    return std::filesystem::is_regular_file(data_dir / "onboarding-done", ec);
}

int run_tray(TrayStartup startup) {
    ui::Platform& ui = *startup.platform;

    // Checked before anything is built, so this end has nothing to undo.
    const auto agent = host::find_agent_executable();
    if (!agent) {
        report_error(ui, "Could not find " + std::string(host::kAgentProgramName) +
                             ".\n\nIt should sit next to this application.");
        return 0;
    }

    // Lives in this frame until the loop returns, which is what lets the loop's handler hold a
    // reference to it.
    TrayApp app;
    app.platform = &ui;
    app.clock = startup.clock;
    app.agent_path = *agent;
    app.brand_mark = startup.brand_mark;
    app.brand_font = startup.brand_font;
    app.location_hint = startup.location_hint;

    {
        auto pixels = host::tray_icon_pixels(startup.brand_mark);
        if (!pixels) {
            report_error(ui, "Could not load the tray icon: " + pixels.error());
            return 0;
        }
        auto colour = ui.icon_from_rgba(ui::RgbaImage{pixels->colour.pixels, pixels->colour.width, pixels->colour.height});
        if (!colour) {
            report_error(ui, "Could not load the tray icon: " + colour.error());
            return 0;
        }
        auto grey = ui.icon_from_rgba(ui::RgbaImage{pixels->grey.pixels, pixels->grey.width, pixels->grey.height});
        if (!grey) {
            report_error(ui, "Could not load the tray icon: " + grey.error());
            return 0;
        }
        app.icons.colour = std::move(*colour);
        app.icons.grey = std::move(*grey);
    }

    const Path data_dir = state::resolve_data_dir();
    host::SupervisorTime time;
    time.clock = startup.clock;
    app.supervisor = std::make_unique<host::AgentSupervisor>(*agent, data_dir, startup.policy, time);

    TrayLock lock = acquire_tray_lock(data_dir);
    // Ends without a message, before this copy has started an agent or made an icon.
    if (lock.outcome == TrayLockOutcome::HeldElsewhere) return 0;
    // Empty when the outcome was Unlocked; start-up goes on regardless.
    app.lock = std::move(lock.handle);

    // Must come before start_agent: noted afterwards, the file could already be the new agent's,
    // and its first write would pass for an old one.
    note_device_index_at_start(app);
    if (auto started = app.supervisor->start_agent(); !started) {
        report_error(ui, "Could not start the Veltrani GPS agent:\n\n" + started.error().to_string());
        app.lock.reset();
        return 0;
    }

    // From here on every early end stops the agent before it says why.
    auto fail = [&](const std::string& text) {
        (void)app.supervisor->stop_agent(host::kStopGrace);
        // The box is modal, so stopping the agent first keeps it from running on until the user
        // closes the message.
        report_error(ui, text);
        return 0;
    };

    // Set before the handlers and windows below are made, because each takes its own copy of the
    // proxy; a copy taken earlier would not be connected to the loop.
    app.proxy = TrayProxy(ui.proxy());
    ui.set_icon_handler([proxy = app.proxy](const ui::IconEvent& e) { (void)proxy.post(IconMouse{e}); });
    ui.set_menu_handler([proxy = app.proxy](const std::string& id) { (void)proxy.post(MenuChosen{id}); });

    auto menu = ui.create_menu();
    if (!menu) return fail("Could not build the tray menu: " + menu.error());
    auto setup_item = (*menu)->append_item("Set up\u2026");
    if (!setup_item) return fail("Could not build the tray menu: " + setup_item.error());
    auto quit_item = (*menu)->append_item("Quit " + std::string(kProductName));
    if (!quit_item) return fail("Could not build the tray menu: " + quit_item.error());
    // The ids are kept because a menu choice arrives as a MenuChosen event that carries only the
    // id.
    app.setup_item_id = *setup_item;
    app.quit_item_id = *quit_item;

    ui::TrayIconSpec icon_spec;
    icon_spec.tooltip = std::string(kProductName);
    icon_spec.image = app.icons.grey.get();
    // The left press is needed for toggle_panel, so the menu must not open on it.
    icon_spec.menu_on_left_click = false;
    auto icon = ui.create_tray_icon(std::move(*menu), icon_spec);
    if (!icon) return fail("Could not create the tray icon: " + icon.error());
    app.tray_icon = std::move(*icon);
    // Records what the icon already shows, so the noted tooltip matches from the start.
    app.tooltip = icon_spec.tooltip;

    auto panel = create_panel_window(ui, app.proxy, startup.panel_page);
    if (!panel) return fail(webview_failure_text("status panel", panel.error(), ui.web_view_installation_incomplete()));
    app.panel = std::move(*panel);
    auto wizard = create_wizard_window(ui, app.proxy, startup.wizard_page, app.icons.colour.get());
    if (!wizard) {
        const int code = fail(webview_failure_text("setup wizard", wizard.error(), ui.web_view_installation_incomplete()));
        // The panel window was already made, so it is closed here, after the message, before
        // run_tray returns.
        app.panel = {};
        return code;
    }
    app.wizard = std::move(*wizard);

    app.exe_path = platform::current_executable_path();
    if (app.exe_path) {
        const host::OpenAtLoginState login = host::is_open_at_login(*app.exe_path);
        // True also for a registration that points at another copy. If that copy's file still
        // exists, its entry is left alone; if it is gone, the entry is rewritten for this program.
        // A failed rewrite does not stop start-up.
        app.autostart = login.kind != host::OpenAtLoginState::Kind::NotRegistered;
        if (login.kind == host::OpenAtLoginState::Kind::RegisteredElsewhere) {
            std::error_code ec;
            // A registration left by a copy that has since gone is taken over.
            if (!std::filesystem::is_regular_file(platform::path_from_utf8(login.registered_path), ec))
                (void)host::register_open_at_login(*app.exe_path, true);
        }
    }
    app.updates_supported = updates_supported();

    if (!is_onboarding_done(data_dir)) {
        // Unlike open_setup, this does not acknowledge the welcome, so a first run waits there for
        // "Get Started".
        start_doctor(app);
        show_wizard(app);
    }

    // Setting the deadline to now, not one kTickPeriod ahead, makes the first tick due as soon as
    // the loop starts.
    app.tick_deadline = app.clock->steady_now();
    return ui.run([&app](ui::LoopEvent& event, ui::ControlFlow& flow) { handle_tray_event(app, event, flow); });
}

}  // namespace veltrani::tray
