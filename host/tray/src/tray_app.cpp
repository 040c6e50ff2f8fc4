// The event loop's handler and its tick.
#include "veltrani/tray/tray_app.hpp"

#include <cstdio>
#include <type_traits>

#include "overloaded.hpp"
#include "veltrani/host/console_text.hpp"
#include "veltrani/host/device_answer.hpp"
#include "veltrani/host/open_at_login.hpp"
#include "veltrani/host/tray_icon.hpp"
#include "veltrani/platform/clock.hpp"

namespace veltrani::tray {

namespace {

// The agent said its clear missed a phone, but no status it left says which.
constexpr std::string_view kQuitUnclearedUnnamedText =
    "Veltrani GPS quit, but its clear did not reach every iPhone, so one may still show the simulated location. "
    "Connect it and start Veltrani GPS again with no location chosen: it clears it as soon as it reaches the iPhone.";

// The agent is stopped before the loop is told to end. Once an exit code is set, handle_tray_event
// returns at its first line, so nothing queued behind the quit is handled.
void quit_and_end(TrayApp& app, ui::ControlFlow& flow) {
    quit_tray(app);
    flow.exit(0);
}

// Work done on other threads comes back to the app here, on the loop's side. Results passed with
// std::move are spent afterwards, so the event must not be read again once this returns.
void handle_posted(TrayApp& app, TrayEvent& event, ui::ControlFlow& flow) {
    std::visit(Overloaded{
                   [&](IconMouse& e) {
                       // Only the left button going down toggles the panel; the
                       // platform opens the menu on the right button's release.
                       if (e.event.kind == ui::IconEventKind::Click && e.event.button == ui::MouseButton::Left &&
                           e.event.state == ui::ButtonState::Pressed)
                           toggle_panel(app, e.event.rect.left, e.event.rect.top, e.event.rect.width,
                                        e.event.rect.height);
                   },
                   [&](MenuChosen& e) {
                       // The order matters: the run is cleared before the doctor starts, so the
                       // doctor belongs to the fresh run, and show_wizard drops the remembered
                       // view before the run is advanced.
                       if (e.item_id == app.setup_item_id) {
                           reset_wizard_run(app);
                           start_doctor(app);
                           show_wizard(app);
                           advance_setup_wizard(app);
                       } else if (e.item_id == app.quit_item_id) {
                           quit_and_end(app, flow);
                       }
                   },
                   [&](PanelMessage& e) {
                       // A true result from the panel's command handler means the user asked to
                       // quit; other commands are finished by then.
                       if (handle_panel_command(app, e.text)) quit_and_end(app, flow);
                   },
                   [&](WizardMessage& e) { handle_wizard_command(app, e.text); },
                   [&](DoctorFinished& e) { on_doctor_result(app, std::move(e)); },
                   [&](StepFinished& e) { on_step_finished(app, std::move(e)); },
                   [&](ImportProgress& e) { on_import_progress(app, e); },
                   [&](ImportFinished& e) { on_import_finished(app, std::move(e)); },
                   [&](ProbeFinished& e) { on_probe_finished(app, e); },
                   [&](UpdateFinished& e) { on_update_result(app, std::move(e)); },
                   [&](DdiDirSet& e) { on_ddi_dir_set(app, std::move(e)); },
               },
               event);
}

// False when there is no wizard window, so a focus or close event then counts as another window's.
bool is_wizard_window(const TrayApp& app, ui::WindowId id) { return app.wizard.window && app.wizard.window->id() == id; }

}  // namespace

void handle_tray_event(TrayApp& app, ui::LoopEvent& event, ui::ControlFlow& flow) {
    if (flow.exit_code) return;  // the loop is ending; nothing more is handled
    // Armed before the event is looked at, so a mouse click or a worker's result between two ticks
    // does not lose the pending tick.
    flow.wait_until(app.tick_deadline);
    std::visit(Overloaded{
                   [&](ui::WakeUp&) {
                       // A wake-up can come before the deadline. It is then ignored, and the wait
                       // set above still stands.
                       if (app.clock->steady_now() < app.tick_deadline) return;
                       tick_tray(app);
                       // The period counts from the end of the tick.
                       app.tick_deadline = app.clock->steady_now() + kTickPeriod;
                       // The wait set on entry was for the deadline that has just passed, so it is
                       // replaced with the new one.
                       flow.wait_until(app.tick_deadline);
                   },
                   [&](ui::CloseRequested& e) {
                       // Closing the wizard only hides it; the loop and the tray icon carry on.
                       if (is_wizard_window(app, e.window)) close_wizard(app);
                   },
                   [&](ui::FocusChanged& e) {
                       // The wizard losing focus leaves the panel alone. A loss of focus in
                       // another window is taken as the panel's.
                       if (!e.focused && !is_wizard_window(app, e.window)) on_panel_focus_lost(app);
                   },
                   [&](ui::UserEvent& e) {
                       // The cast gives null for a posted object of another type, and such an
                       // event is skipped.
                       if (auto* posted = dynamic_cast<PostedTrayEvent*>(e.posted.get()))
                           handle_posted(app, posted->event, flow);
                   },
                   [&](ui::SessionEnding&) { quit_and_end(app, flow); },
               },
               event);
}

// One pass over everything shown to the user. The agent is polled before its state is read, and
// the same device list feeds both the tooltip and the panel, so the two agree within a tick.
void tick_tray(TrayApp& app) {
    (void)app.supervisor->poll_agent();
    if (update_check_due(app)) start_update_check(app);
    const host::AgentState state = app.supervisor->agent_state();
    std::vector<host::DeviceSnapshot> devices =
        host::snapshot_devices(app.supervisor->data_dir(), host::kStaleAfter, *app.clock);

    // Until one fresh status has been seen, stale ones are left-overs of an
    // earlier run and the list reads as empty.
    if (!app.fresh_device_seen) {
        // With two stale devices and no fresh one the list is emptied. With one stale and one
        // fresh both are kept, and from then on stale devices stay in the list even when all of
        // them are stale.
        bool any_fresh = false;
        for (const auto& d : devices) any_fresh = any_fresh || !d.stale;
        if (any_fresh)
            app.fresh_device_seen = true;
        else
            devices.clear();
    }

    const host::AgentFacts facts = host::agent_facts(*app.supervisor);
    const host::TrayStatus status = host::tray_tooltip(state, devices, facts);
    const IconState wanted = status.idle ? IconState::Grey : IconState::Colour;
    // An empty icon_state means nothing has been set yet, so on the first tick both the image and
    // the tooltip are due, whatever the stored tooltip holds.
    const bool image_due = !app.icon_state || *app.icon_state != wanted;
    const bool tooltip_due = !app.icon_state || status.tooltip != app.tooltip;
    if (app.tray_icon) {
        // Errors are ignored: the next change tries again.
        if (image_due) {
            const ui::IconImage* image = status.idle ? app.icons.grey.get() : app.icons.colour.get();
            if (image) (void)app.tray_icon->set_image(*image);
        }
        if (tooltip_due) (void)app.tray_icon->set_tooltip(status.tooltip);
    }
    // Recorded even when there is no icon or a call failed, so a failing call is not repeated on
    // each tick.
    app.icon_state = wanted;
    app.tooltip = status.tooltip;

    // A hidden panel costs no rendering. It gets the list as filtered above, not the raw snapshot.
    if (app.panel.visible) render_panel(app, state, devices);
    if (app.wizard.open) drive_wizard_on_tick(app);
}

// Sets the baseline for index_written_since_start. Calling it again starts a new comparison and
// forgets a write already seen.
void note_device_index_at_start(TrayApp& app) {
    app.index_at_start = host::device_index_write_time(app.supervisor->data_dir());
    app.index_written_since_start = false;
}

// The answer latches: once a write has been seen, the file's time is no longer read until
// note_device_index_at_start clears the flag.
bool index_written_since_start(TrayApp& app) {
    if (!app.index_written_since_start) {
        // Every write replaces the file, so a time other than the one noted
        // at start is a write since.
        const auto now = host::device_index_write_time(app.supervisor->data_dir());
        // A file that cannot be timed now counts as not written. If no time could be noted at
        // start and one is found now, the two differ and that counts as a write.
        app.index_written_since_start = now && now != app.index_at_start;
    }
    return app.index_written_since_start;
}

// Runs its steps once, however many paths lead here: the menu, the panel, the session ending or an
// update being installed. The flag is set before the slower work below, so a second call returns
// at once.
void quit_tray(TrayApp& app) {
    if (app.quitting) return;
    app.quitting = true;
    // The panel and icon go first, so neither can be used while the agent is being stopped.
    hide_panel(app);
    app.tray_icon.reset();
    if (!app.supervisor) return;
    const host::StopOutcome outcome = app.supervisor->stop_agent(host::kStopGrace);
    if (outcome == host::StopOutcome::Killed)
        report_error(*app.platform,
                     "Veltrani GPS quit, but the agent did not shut down in time, so your iPhone's location was not "
                     "restored. It will revert on its own within a minute or two.");
    if (outcome == host::StopOutcome::ExitedUncleared) {
        // Read only now: the statuses the agent wrote as it stopped name the
        // phones its clear did not reach.
        const auto after = host::snapshot_devices(app.supervisor->data_dir(), host::kStaleAfter, *app.clock);
        // The text naming the phones is used when the statuses allow one; otherwise the general
        // wording stands in.
        report_error(*app.platform, host::uncleared_stop_text("Veltrani GPS quit", after)
                                        .value_or(std::string(kQuitUnclearedUnnamedText)));
    }
}

// The result starts out as a failure, so an unknown program path ends in the same message box as a
// registration that failed. Success is silent.
void set_open_at_login(TrayApp& app, bool on) {
    veltrani::Result<void, std::string> switched = veltrani::err(std::string(host::kOwnPathUnknown));
    if (app.exe_path) switched = host::register_open_at_login(*app.exe_path, on);
    if (!switched) show_message_box(*app.platform, kProductName, host::open_at_login_failure_text(switched.error()), false);
}

void show_message_box(ui::Platform& platform, std::string_view title, std::string_view text, bool error) {
    platform.message_box(title, text, error ? ui::BoxIcon::Error : ui::BoxIcon::Information);
}

// The text goes to stderr and is flushed before the box is shown, so it is on record while the box
// still waits for the user.
void report_error(ui::Platform& platform, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    show_message_box(platform, kProductName, text, true);
}

bool ask_ok_cancel(ui::Platform& platform, std::string_view title, std::string_view text) {
    return platform.ok_cancel(title, text);
}

}  // namespace veltrani::tray
