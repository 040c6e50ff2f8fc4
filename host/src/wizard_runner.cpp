/*
 * Runs the setup wizard: it works out the stage the latest facts call for, moves the shown stage
 * towards it, starts that stage's step and pushes a view when its content changed. WizardRun holds
 * the state, while WizardHost supplies the clock, the background work and the screen. Ticks and
 * most result handlers end in advance_setup_wizard, which makes one pass over that state.
 * Background jobs carry rising sequence numbers so that late answers can be told from current
 * ones. Nothing here locks, so calls on one WizardRun must not overlap.
 */
#include "veltrani/host/wizard_runner.hpp"

#include <string>
#include <utility>

namespace veltrani::host {
namespace {

// Whole seconds of the monotonic clock, rounded down.
bool at_least(WizardInstant now, WizardInstant since, std::chrono::seconds limit) {
    // With a limit of 5 seconds, 4.9 elapsed seconds count as 4 and do not reach it.
    return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= limit;
}

// Silence is expected before the first report and while a step or doctor run is out, so none of
// these counts as stale.
bool report_stale(const WizardRun& run, WizardInstant now) {
    return !run.running_step && !run.doctor_running && run.last_report_at &&
           at_least(now, *run.last_report_at, kReportStaleAfter);
}

SetupTarget target_of(const WizardRun& run) {
    return compute_setup_stage(run.facts, run.welcome_acknowledged, run.developer_mode_attested, image_answer(run));
}

// An error and its count of tries belong to one stage. Showing the same stage again returns early
// and leaves both alone.
void show_stage(WizardRun& run, WizardStage stage) {
    if (stage == run.shown_stage) return;
    run.shown_stage = stage;
    run.error.reset();
    run.step_tries = 0;
}

// Moves the stage on screen; false when the pass must skip the step runner.
// A stage is held, its chip showing success, only on the way forward: when
// the facts fall back, the stage on screen is no longer satisfied and gives
// way at once.
bool move_stage(WizardRun& run, WizardStage target, WizardInstant now) {
    auto hold = [&] { run.hold_until = now + std::chrono::duration_cast<WizardInstant::duration>(kStageHold); };
    const bool forward = stage_ahead(target, run.shown_stage);
    if (run.hold_until && !forward) run.hold_until.reset();
    if (run.hold_until) {
        // While a hold lasts, the shown stage stays put even if the target moves further ahead.
        if (now < *run.hold_until) return false;
        run.hold_until.reset();
        const WizardStage next = next_wizard_stage(run.shown_stage, target);
        show_stage(run, next);
        // After a hold the wizard moves one stage at a time. A stage on the way that shows
        // completion gets a hold of its own, so it is seen before the next one.
        if (next != target && stage_shows_completion(next)) {
            hold();
            return false;
        }
        return true;
    }
    if (target == run.shown_stage) return true;
    const WizardStage next = next_wizard_stage(run.shown_stage, target);
    if (next != target) {
        show_stage(run, next);
        hold();
        return false;
    }
    if (forward && stage_shows_completion(run.shown_stage)) {
        // The satisfied stage stays a moment with its chip showing success.
        hold();
        return false;
    }
    show_stage(run, target);
    return true;
}

// Starts a step only when the shown stage has caught up with the target. A standing error blocks
// it, so a failed step is not repeated until something clears the error.
void run_step(WizardRun& run, WizardHost& host, WizardStage target, WizardInstant now) {
    const bool step_stage = run.shown_stage == WizardStage::Pairing || run.shown_stage == WizardStage::Preparing;
    if (!step_stage || run.running_step || run.error || stage_position(run.shown_stage) != stage_position(target)) {
        return;
    }
    // A step that succeeded is only tried again once a report taken after
    // that success still calls for it.
    if (run.confirm_after_doctor) return;
    // Reached when steps ended without an error but the reports still call for the stage; the
    // error set here ends the automatic tries.
    if (run.step_tries >= kMaxStepTries) {
        run.error = kUnconfirmedText;
        return;
    }
    ++run.step_tries;
    const std::string_view step = run.shown_stage == WizardStage::Pairing ? "bootstrap" : "verify";
    // Recorded before the start so that a finish can be matched to it. A failed start takes the
    // record back, but the try stays counted.
    run.running_step = run.shown_stage;
    run.step_started_at = now;
    run.error.reset();
    const std::uint64_t seq = ++run.step_seq;
    if (!host.start_step(run.shown_stage, step, seq)) {
        run.running_step.reset();
        run.step_started_at.reset();
        run.error = kStepStartFailedText;
    }
}

// Probes once per stay in the image stage; leaving that stage arms it again.
void probe_image(WizardRun& run, WizardHost& host) {
    if (target_of(run).stage != WizardStage::AcquireImage) {
        run.probe_started = false;
        return;
    }
    if (run.probe_started || run.verified) return;
    run.probe_started = true;
    const std::uint64_t seq = ++run.probe_seq;
    if (!host.start_probe(seq)) host.diagnostic("could not spawn the image probe thread");
}

// Acts once per WizardRun, as completion_handled is not cleared by reset_wizard_run. Opening at
// login is not touched when onboarding was already done.
void first_completion(WizardRun& run, WizardHost& host) {
    if (!is_done_stage(run.shown_stage) || run.completion_handled) return;
    run.completion_handled = true;
    if (host.onboarding_done()) return;
    const auto registered = host.open_at_login_registered();
    if (!registered) {
        host.set_open_at_login(true);
        run.autostart = false;
        return;
    }
    if (!*registered) host.set_open_at_login(true);
    // Read again after the request, so the switch shows what took effect and not what was asked
    // for.
    run.autostart = host.open_at_login_registered().value_or(false);
}

}  // namespace

// A verified image outranks an answer given by the user.
ImageAnswer image_answer(const WizardRun& run) {
    if (run.verified) return ImageAnswer::Verified;
    if (run.image_answered) return ImageAnswer::Answered;
    return ImageAnswer::Pending;
}

// Does nothing while a doctor run or a step is out. The start time is set before the attempt, so
// after a failed start wizard_tick waits a full interval before trying again.
void start_doctor(WizardRun& run, WizardHost& host) {
    if (run.doctor_running || run.running_step) return;
    run.doctor_started_at = host.now();
    const std::uint64_t seq = ++run.doctor_seq;
    auto started = host.start_doctor(seq);
    if (!started) {
        host.diagnostic("could not spawn the doctor thread: " + started.error());
        return;
    }
    run.doctor_running = true;
}

void wizard_tick(WizardRun& run, WizardHost& host) {
    if (!run.doctor_started_at || at_least(host.now(), *run.doctor_started_at, kDoctorInterval)) {
        start_doctor(run, host);
    }
    advance_setup_wizard(run, host);
}

void advance_setup_wizard(WizardRun& run, WizardHost& host) {
    const WizardInstant now = host.now();
    // Clearing running_step makes on_step_finished drop a finish that arrives after the timeout.
    // On this path and the stale one the stage does not move and no step starts.
    if (run.step_started_at && at_least(now, *run.step_started_at, kStepTimeout)) {
        run.running_step.reset();
        run.step_started_at.reset();
        run.error = kStepTimeoutText;
    } else if (report_stale(run, now)) {
        run.error = kLostContactText;
    } else {
        const WizardStage target = target_of(run).stage;
        if (move_stage(run, target, now)) run_step(run, host, target, now);
    }
    probe_image(run, host);
    first_completion(run, host);
    render_wizard(run, host);
}

WizardViewInputs wizard_view_inputs(const WizardRun& run, WizardInstant now) {
    WizardViewInputs in;
    in.shown = run.shown_stage;
    in.error = run.error;
    in.progress = run.import_progress;
    in.image_rail = target_of(run).image_rail;
    // An active hold is what marks the shown stage as completed.
    in.step_completed = run.hold_until.has_value();
    in.developer_mode_attested = run.developer_mode_attested;
    in.image_answered = run.image_answered;
    in.autostart = run.autostart;
    in.report_stale = report_stale(run, now);
    in.wifi_only = run.facts && run.facts->usb_connected && !run.facts->cable_connected;
    in.slow_step = run.step_started_at && at_least(now, *run.step_started_at, kSlowStepAfter);
    in.service_missing = run.facts && run.facts->device_service_missing;
    in.chosen_image_unusable = run.facts && run.facts->chosen_image_unusable;
    // True only while the error on screen is the image error itself; a later error from elsewhere
    // turns it off without image_error being cleared.
    in.image_failed = run.error && run.image_error == run.error;
    // The image milestone is ticked only once an image is at hand or the
    // step was answered, not merely because a later stage shows.
    in.image_pending = image_answer(run) == ImageAnswer::Pending && !(run.facts && run.facts->ddi_source_found);
    return in;
}

// Pushes only when the content differs from the last one sent, so frequent ticks do not redraw an
// unchanged view.
void render_wizard(WizardRun& run, WizardHost& host) {
    WizardContent content = wizard_step_content(wizard_view_inputs(run, host.now()));
    if (run.last_view && *run.last_view == content) return;
    host.push_view(build_wizard_view(content));
    run.last_view = std::move(content);
}

// Returns to the welcome stage but keeps the facts and the last report, so the next pass can use
// them without waiting. With running_step cleared, a step still out is ignored when it ends.
void reset_wizard_run(WizardRun& run) {
    run.shown_stage = WizardStage::Welcome;
    run.running_step.reset();
    run.step_tries = 0;
    run.hold_until.reset();
    run.step_started_at.reset();
    run.error.reset();
    run.image_error.reset();
    run.developer_mode_attested = false;
    run.image_answered = false;
    run.verified = false;
    run.probe_started = false;
    // A probe still out belongs to the walk that was just abandoned.
    ++run.probe_seq;
}

void set_agent_ddi_dir(WizardRun& run, WizardHost& host, const std::filesystem::path& folder,
                       std::string_view fallback) {
    // Only the newest request's answer counts; on_ddi_dir_set drops those with an older number.
    const std::uint64_t seq = ++run.ddi_dir_seq;
    auto started = host.start_set_ddi_dir(folder, fallback, seq);
    if (!started) {
        run.error = "Could not set the folder: " + started.error();
        run.image_error = run.error;
    }
}

void on_import_failed(WizardRun& run, std::string text) {
    run.error = std::move(text);
    // Both fields must hold the same text, as wizard_view_inputs recognises an image failure by
    // comparing them.
    run.image_error = run.error;
}

// The sequence number decides only whether the doctor still counts as running; a report from an
// older run is still used. Without a report the old facts and their time stay, so they can go
// stale.
void on_doctor_result(WizardRun& run, WizardHost& host, std::uint64_t seq, std::optional<json::Value> report) {
    if (seq == run.doctor_seq) run.doctor_running = false;
    if (report) {
        run.last_report_at = host.now();
        run.facts = read_setup_facts(*report);
        // If a step succeeded when run 7 was the latest, the number awaited is 8: a late report
        // from run 7 leaves the wait in place.
        if (run.confirm_after_doctor && seq >= *run.confirm_after_doctor) run.confirm_after_doctor.reset();
    }
    advance_setup_wizard(run, host);
}

void on_step_finished(WizardRun& run, WizardHost& host, WizardStage stage, std::uint64_t seq,
                      std::optional<std::string> failure) {
    // Drops a finish for a step that timed out, was reset or has been replaced by a newer try.
    if (!run.running_step || *run.running_step != stage || seq != run.step_seq) return;
    run.running_step.reset();
    run.step_started_at.reset();
    if (!failure) {
        if (stage == WizardStage::Preparing) run.verified = true;
        // The doctor run that confirms it is the next one started.
        run.confirm_after_doctor = run.doctor_seq + 1;
    }
    run.error.reset();
    if (failure) run.error = wizard_failure_text(stage == WizardStage::Pairing ? "bootstrap" : "verify", std::move(*failure));
    // Has to follow the clearing of running_step, since start_doctor returns at once while a step
    // is set.
    start_doctor(run, host);
    advance_setup_wizard(run, host);
}

// A failed probe changes nothing and shows no error; the image then has to be verified by the step
// or answered by the user.
void on_probe_finished(WizardRun& run, WizardHost& host, std::uint64_t seq, bool success) {
    if (!success || seq != run.probe_seq) return;
    run.verified = true;
    advance_setup_wizard(run, host);
}

void on_ddi_dir_set(WizardRun& run, WizardHost& host, std::uint64_t seq, std::optional<std::string> failure) {
    if (seq != run.ddi_dir_seq) return;
    run.error.reset();
    if (failure) {
        // Refused or not saved: another folder or download is the way on.
        run.error = wizard_failure_text("set-ddi-dir", std::move(*failure));
        run.image_error = run.error;
    } else {
        // A new image: its check starts a round of tries of its own.
        run.step_tries = 0;
        start_doctor(run, host);
    }
    advance_setup_wizard(run, host);
}

}  // namespace veltrani::host
